// main.cpp - dvcheck: checks Squish bases and *.MSG areas, and repairs
// Squish bases that a crash, a kill -9 or a power loss left damaged.
//
// Output goes to standard output, one line per problem or change, each line
// starting with the base as it was named. The exit status of a run over
// several bases is the worst of theirs: 2 over 1 over 0.
#include <cstdio>
#include <string>
#include <vector>

#include "dvcheck/area_kinds.h"
#include "dvcheck/base_files.h"
#include "dvcheck/report.h"
#include "common/process_start.h"

namespace dvcheck {
namespace {

// Printed when the command line cannot be parsed, to standard output like every other line of the
// program. The exit status is then 2, the same as for an unreadable base.
const char kUsage[] = "usage: dvcheck [--repair] BASE...\n"
                      "       dvcheck --help\n";

// The full help text, printed by --help with exit status 0. It states behaviour that other code
// carries out: the lock tries, the backup names, the journal handling and the exit statuses. It
// has to be kept in step with that code.
const char kHelp[] =
    "dvcheck - check Squish message bases and *.MSG areas, and repair Squish bases\n"
    "\n"
    "usage: dvcheck BASE...            check; changes nothing\n"
    "       dvcheck --repair BASE...   repair damaged Squish bases\n"
    "       dvcheck --help\n"
    "\n"
    "BASE is a Squish base named without its extension (its files BASE.sqd and\n"
    "BASE.sqi, found in any letter case), or the directory of a *.MSG area.\n"
    "\n"
    "When to use it: whenever kelvo reports a damaged base, and after a crash, a\n"
    "kill -9 or a power loss while a program that does not use DovARU was\n"
    "writing a base. A change of kelvo (or of any DovARU program) that a crash\n"
    "cut short heals by itself: the library keeps a journal, BASE.dvj, while it\n"
    "changes a base, and the next DovARU program that locks the base rebuilds\n"
    "it from the journal. A check that finds the journal says so in one line\n"
    "and checks nothing else (exit status 1); --repair\n"
    "first lets the library complete the change (no copies are made for that)\n"
    "and repairs only damage the journal does not explain, then removes it.\n"
    "\n"
    "The check reads the files without locking them and prints one line per\n"
    "problem: the base header, the frames tiling the data file, both chains and\n"
    "their back links, frame kinds and lengths, the index against the message\n"
    "chain, UID order and the index name hashes. For a *.MSG area: file names,\n"
    "file sizes and the stored header's text fields. Run it while no other\n"
    "program writes the base: a change in progress can look like damage.\n"
    "\n"
    "--repair  waits for the base's lock (byte 0 of BASE.sqd, the lock every\n"
    "          program that writes the base takes; given up after 5 tries a\n"
    "          second apart), copies BASE.sqd and BASE.sqi aside (see below),\n"
    "          then rebuilds the message chain, the free chain, the index and\n"
    "          the base header, and prints every change it makes.\n"
    "          It keeps every intact message: every frame that holds a whole\n"
    "          message inside the file, also one that neither end of the chain\n"
    "          reaches any more and one whose frame id alone was lost. Each\n"
    "          keeps its text and the UID of the old index entry that named it,\n"
    "          else the one its stored header carries (a new one where none\n"
    "          did); the chain runs in UID order. A free frame never becomes a\n"
    "          message again, nor does one the free chain already links to. A\n"
    "          message whose removal had only begun may come back: if it is\n"
    "          due, the next expiry run removes it. A missing BASE.sqi is\n"
    "          rebuilt from BASE.sqd. A *.MSG area is only checked, never\n"
    "          repaired.\n"
    "\n"
    "Backups: each repair keeps its own copies, BASE.sqd.bak and BASE.sqi.bak\n"
    "for the first, then BASE.sqd.bak.2 and BASE.sqi.bak.2, .3 and so on (the\n"
    "first number of which neither name exists), so no repair replaces the\n"
    "copies of an earlier one. Copies are owned like BASE.sqd, no more\n"
    "readable, and never written through a link. A repair that stops before\n"
    "it changes the base (refused, or the disk is full) leaves no copy behind.\n"
    "\n"
    "exit status: 0 no damage found (or repaired), 1 damaged (or not\n"
    "repairable: then nothing was changed) or an interrupted change pending,\n"
    "2 a file could not be read, copied or written, the base is in use, or\n"
    "the command line is wrong.\n";

// The parsed command line. The two flags may be given in any order. bases keeps each name that is
// not an option, in the order given, duplicates included.
struct Options {
  bool repair = false;
  bool help = false;
  std::vector<std::string> bases;
};

// Reads the arguments once, left to right. After "--" every argument is a base, even one that
// starts with a dash, so a base named "--repair" can still be given. A lone "-" is also a base,
// because only arguments longer than one character count as options.
bool ParseOptions(int argc, char **argv, Options *o) {
  bool optionsDone = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!optionsDone && arg == "--") optionsDone = true;
    else if (!optionsDone && arg == "--repair") o->repair = true;
    else if (!optionsDone && (arg == "--help" || arg == "-h")) o->help = true;
    else if (!optionsDone && arg.size() > 1 && arg[0] == '-') {
      // The message goes to standard output. It comes just before the usage text that main prints
      // when this returns false.
      std::printf("dvcheck: unknown option %s\n", arg.c_str());
      return false;
    } else o->bases.push_back(arg);
  }
  // Fails when neither --help nor any base was given. For example, "dvcheck --repair" alone
  // returns false, and main prints the usage text.
  return o->help || !o->bases.empty();
}

// Checks or repairs one command-line name and returns its exit status. The subject that starts
// every printed line stays the name exactly as typed. Only the lookup name loses its trailing
// slashes: "area/" and "area" find the same directory, and "/" stays "/".
int RunOne(const std::string &base, bool repair) {
  AreaName name{base, base, ""};
  while (name.trimmed.size() > 1 && name.trimmed.back() == '/') name.trimmed.pop_back();
  // The resolved name is taken from the trimmed name. It is filled in before KindOf runs, so the
  // kind is chosen with it.
  name.resolved = ResolvedOrGiven(name.trimmed);
  const AreaKind &kind = KindOf(name);
  // Each kind supplies its own check and repair. For a *.MSG directory the repair only prints a
  // refusal and returns 2.
  return repair ? kind.repair(name) : kind.check(name);
}

} // namespace
} // namespace dvcheck

int main(int argc, char **argv) {
  using namespace dvcheck;
  // A repair writes both files of a base: no base file may become standard
  // output, and neither a closed pipe nor a file size limit may end the
  // process between two of its writes (see common/process_start.h).
  if (!FillClosedStandardFds()) return kExitCannotRead;
  IgnoreWriteSignals();
  Options options;
  // A wrong command line exits with status 2 before any base is touched.
  if (!ParseOptions(argc, argv, &options)) {
    std::fputs(kUsage, stdout);
    return kExitCannotRead;
  }
  // Help is honoured before any base is looked at, so "dvcheck --help fido" checks nothing.
  if (options.help) {
    std::fputs(kHelp, stdout);
    return kExitClean;
  }
  // Combines the statuses of the bases, keeping the worst. 2 replaces anything, 1 replaces only 0,
  // and 0 never replaces. For example, statuses 1, 2, 0 give 1, then 2, then stay at 2. Every base
  // is processed even after one fails, so one unreadable base does not hide problems in the
  // others.
  int worst = kExitClean;
  for (const std::string &base : options.bases) {
    int status = RunOne(base, options.repair);
    if (status == kExitCannotRead || (status == kExitDamaged && worst == kExitClean)) worst = status;
  }
  return worst;
}
