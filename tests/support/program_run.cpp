// program_run.cpp - see program_run.h.
#include "tests/support/program_run.h"

#include <grp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The process's own environment, which Environment copies entry by entry for the child.
extern char **environ;

namespace testsupport {

namespace {

// Builds the child's environment: each inherited entry whose name (the text before its first '=')
// appears in changes is dropped, then every change with a non-empty value is appended. For
// example, {"HOME": ""} leaves HOME out, and {"LANG": "C"} replaces any inherited LANG with
// LANG=C.
std::vector<std::string> Environment(const std::map<std::string, std::string> &changes) {
  std::vector<std::string> entries;
  for (char **e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (changes.count(name) == 0) entries.push_back(entry);
  }
  for (const auto &[name, value] : changes)
    if (!value.empty()) entries.push_back(name + "=" + value);
  return entries;
}

// The pointers point into the strings of texts, so texts must outlive them and must not be
// resized. The final null entry ends the array, as execve and posix_spawn require.
std::vector<char *> Pointers(std::vector<std::string> &texts) {
  std::vector<char *> pointers;
  for (std::string &t : texts) pointers.push_back(t.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Reads the child's standard output to its end, then its exit status.
ProgramResult Collect(pid_t pid, int outputFd) {
  ProgramResult result;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(outputFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<size_t>(n));
  }
  close(outputFd);
  int wstatus = 0;
  // Retries the wait when a signal interrupts it, so the status is always that of the reaped
  // child.
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  return result;
}

} // namespace

ProgramResult RunProgramAs(unsigned uid, unsigned gid, const std::string &program,
                           const std::vector<std::string> &args,
                           const std::map<std::string, std::string> &env) {
  int pipeFds[2];
  // If the pipe cannot be made, the default result is returned: empty output and status -1.
  if (pipe(pipeFds) != 0) return {};
  std::vector<std::string> argTexts{program};
  argTexts.insert(argTexts.end(), args.begin(), args.end());
  std::vector<std::string> envTexts = Environment(env);
  // Building argv and envp before fork leaves the child only system calls to make until execve.
  std::vector<char *> argv = Pointers(argTexts);
  std::vector<char *> envp = Pointers(envTexts);
  pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) {
    // The child's standard output becomes the pipe's write end. Both original descriptors are
    // closed so that the child holds no extra copy of either end.
    dup2(pipeFds[1], STDOUT_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    // Groups first: once the user is not root it may change them no more.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0 || getuid() != uid)
      _exit(kCannotSwitchUser);
    // Reached only when every switch succeeded and getuid confirms uid. If execve fails, the child
    // exits with 127, and the parent sees that as the status.
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // Closing the parent's write end lets Collect see end of file once the child exits.
  close(pipeFds[1]);
  return Collect(pid, pipeFds[0]);
}

// Does the same as RunProgramAs without the user switch, using posix_spawn with file actions in
// place of fork and the steps in the child.
ProgramResult RunProgram(const std::string &program, const std::vector<std::string> &args,
                         const std::map<std::string, std::string> &env) {
  ProgramResult result;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The file actions run in the child in this order: first dup2, then both closes. This gives the
  // same descriptor layout as in RunProgramAs.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  posix_spawn_file_actions_addclose(&actions, pipeFds[1]);

  std::vector<std::string> argTexts{program};
  argTexts.insert(argTexts.end(), args.begin(), args.end());
  std::vector<std::string> envTexts = Environment(env);
  std::vector<char *> argv = Pointers(argTexts);
  std::vector<char *> envp = Pointers(envTexts);

  pid_t pid = -1;
  // posix_spawn returns an error number rather than setting errno; pid is set only on success.
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The write end is closed on both paths: on success so that Collect reaches end of file, and on
  // failure because nothing will use it.
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    return result;
  }
  return Collect(pid, pipeFds[0]);
}

} // namespace testsupport
