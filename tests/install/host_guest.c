/* A host program that links the library (statically, or loads
 * libdovaru32.so with dlopen when built with HOST_DLOPEN and given the
 * library's path) and keeps its own signal handlers, a thread and its own
 * descriptors. The library must leave the host's process as it found it:
 *   - no signal disposition and no signal mask changed, before and after
 *     a walk, a kill and ApiClose (and, loaded, after dlclose);
 *   - a base whose data file another program cuts short, read on a thread
 *     that blocks SIGBUS, gives failed calls with ErrBadFile, never a
 *     signal;
 *   - the host's own SIGBUS handler gets the host's own SIGBUS, also after
 *     dlclose;
 *   - every descriptor the library opened is closed again.
 * Usage: host_guest [LIBRARY]; the base is made in a scratch directory and
 * removed again. Exit status 0 when all holds. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#ifdef HOST_DLOPEN
#include <dlfcn.h>
#endif

#include "dovaru/dovaru.h"

static int failures;

static void Expect(int condition, const char *what) {
  if (!condition) {
    fprintf(stderr, "host_guest: %s\n", what);
    ++failures;
  }
}

/* ---- the library's entries, linked or bound by name ------------------------ */
static MsgArea *(*openArea)(const char *, uint16_t, uint16_t);
static int16_t (*openApi)(ApiStartup *);
static int16_t (*closeApi)(void);
static uint16_t *lastError;

#ifdef HOST_DLOPEN
static void *library;

static int BindLibrary(const char *path) {
  library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) return 0;
  *(void **)&openArea = dlsym(library, "AreaOpen");
  *(void **)&openApi = dlsym(library, "MsgOpenApi");
  *(void **)&closeApi = dlsym(library, "ApiClose");
  lastError = (uint16_t *)dlsym(library, "LastApiError");
  return openArea && openApi && closeApi && lastError;
}
#else
static int BindLibrary(const char *path) {
  (void)path;
  openArea = AreaOpen;
  openApi = MsgOpenApi;
  closeApi = ApiClose;
  lastError = &LastApiError;
  return 1;
}
#endif

/* ---- the host's own process state -------------------------------------------- */
static volatile sig_atomic_t ownBusErrors;

static void OwnBusHandler(int signal) {
  (void)signal;
  ++ownBusErrors;
}

struct ProcessState {
  struct sigaction actions[NSIG];
  sigset_t mask;
  int descriptors;
};

static int CountDescriptors(void) {
  DIR *dir = opendir("/proc/self/fd");
  int n = 0;
  if (dir == NULL) return -1;
  while (readdir(dir) != NULL) ++n;
  closedir(dir);
  return n;
}

static void Record(struct ProcessState *state) {
  int s;
  memset(state, 0, sizeof *state);
  for (s = 1; s < NSIG; ++s) sigaction(s, NULL, &state->actions[s]);
  pthread_sigmask(SIG_SETMASK, NULL, &state->mask);
  state->descriptors = CountDescriptors();
}

static int SameAction(const struct sigaction *a, const struct sigaction *b) {
  return a->sa_handler == b->sa_handler && a->sa_flags == b->sa_flags;
}

static void ExpectUnchanged(const struct ProcessState *before, const char *when) {
  struct ProcessState now;
  char what[160];
  int s;
  Record(&now);
  for (s = 1; s < NSIG; ++s) {
    snprintf(what, sizeof what, "%s: the disposition of signal %d changed", when, s);
    Expect(SameAction(&before->actions[s], &now.actions[s]), what);
  }
  snprintf(what, sizeof what, "%s: the signal mask changed", when);
  Expect(memcmp(&before->mask, &now.mask, sizeof now.mask) == 0, what);
  snprintf(what, sizeof what, "%s: %d descriptors open, %d before", when, now.descriptors,
           before->descriptors);
  Expect(now.descriptors == before->descriptors, what);
}

/* ---- the library at work ------------------------------------------------------- */
static char basePath[4096], dataPath[4200];

static int WriteMessages(MsgArea *area, int count) {
  static const char text[] = "A line of text that makes the frame a little longer.\r";
  int k;
  for (k = 1; k <= count; ++k) {
    MsgHeader header;
    MsgHandle *msg = area->ops->MessageOpen(area, OpenCreate, 0);
    memset(&header, 0, sizeof header);
    snprintf(header.subject, sizeof header.subject, "Message %d", k);
    strcpy(header.fromName, "Host");
    if (msg == NULL ||
        area->ops->MessageWrite(msg, 0, &header, text, sizeof text - 1, sizeof text - 1, 0, NULL) != 0 ||
        area->ops->MessageClose(msg) != 0)
      return 0;
  }
  return 1;
}

static int ReadMessage(MsgArea *area, uint32_t number) {
  MsgHeader header;
  MsgHandle *msg = area->ops->MessageOpen(area, OpenRead, number);
  uint32_t read;
  if (msg == NULL) return 0;
  read = area->ops->MessageRead(msg, &header, 0, 0, NULL, 0, NULL);
  area->ops->MessageClose(msg);
  return read != 0xFFFFFFFFu;
}

/* On a thread that blocks SIGBUS: a walk, a kill under the lock, then the
 * data file cut short by "another program" and read again. */
static void *CutUnderTheReader(void *unused) {
  sigset_t bus;
  MsgArea *area;
  uint32_t n;
  int failed = 0;
  (void)unused;
  sigemptyset(&bus);
  sigaddset(&bus, SIGBUS);
  pthread_sigmask(SIG_BLOCK, &bus, NULL);

  area = openArea(basePath, AreaOpenExisting, KindSquish);
  Expect(area != NULL, "the base does not open");
  if (area == NULL) return NULL;
  for (n = 1; n <= area->highestNumber; ++n) Expect(ReadMessage(area, n), "a message does not read");
  Expect(area->ops->AreaLock(area) == 0, "the area does not lock");
  Expect(area->ops->MessageKill(area, 1) == 0, "message 1 is not killed");
  Expect(area->ops->AreaUnlock(area) == 0, "the area does not unlock");
  Expect(area->ops->AreaClose(area) == 0, "the area does not close");

  Expect(truncate(dataPath, 2048) == 0, "the data file cannot be cut");
  area = openArea(basePath, AreaOpenExisting, KindSquish);
  Expect(area != NULL, "the cut base does not open (its header is whole)");
  if (area == NULL) return NULL;
  for (n = 1; n <= area->highestNumber; ++n) {
    if (ReadMessage(area, n)) continue;
    Expect(*lastError == ErrBadFile, "a message past the cut fails with another code than 2");
    ++failed;
  }
  Expect(failed > 0, "every message of the cut base still reads");
  Expect(area->ops->AreaLock(area) == -1 && *lastError == ErrBadFile, "the cut base locks as sound");
  Expect(area->ops->AreaClose(area) == 0, "the cut base does not close");
  return NULL;
}

static char scratch[] = "/tmp/host_guest.XXXXXX";

static void RemoveScratch(void) {
  char index[4200];
  snprintf(index, sizeof index, "%s.sqi", basePath);
  unlink(dataPath);
  unlink(index);
  rmdir(scratch);
}

int main(int argc, char **argv) {
  struct ProcessState before;
  struct sigaction own;
  ApiStartup startup;
  pthread_t reader;
  MsgArea *area;

  if (mkdtemp(scratch) == NULL) return 2;
  snprintf(basePath, sizeof basePath, "%s/host", scratch);
  snprintf(dataPath, sizeof dataPath, "%s.sqd", basePath);
  atexit(RemoveScratch);
  memset(&own, 0, sizeof own);
  own.sa_handler = OwnBusHandler;
  sigemptyset(&own.sa_mask);
  sigaction(SIGBUS, &own, NULL);
  signal(SIGPIPE, SIG_IGN);
  Record(&before);

  if (!BindLibrary(argc > 1 ? argv[1] : NULL)) {
    fprintf(stderr, "host_guest: cannot bind the library\n");
    return 2;
  }
  memset(&startup, 0, sizeof startup);
  startup.requiredVersion = 1;
  openApi(&startup);
  area = openArea(basePath, AreaCreate, KindSquish);
  Expect(area != NULL && WriteMessages(area, 200), "the base cannot be written");
  if (area != NULL) area->ops->AreaClose(area);

  Expect(pthread_create(&reader, NULL, CutUnderTheReader, NULL) == 0, "no thread");
  pthread_join(reader, NULL);
  Expect(closeApi() == 0, "ApiClose fails");
  ExpectUnchanged(&before, "after ApiClose");
#ifdef HOST_DLOPEN
  Expect(dlclose(library) == 0, "dlclose fails");
  ExpectUnchanged(&before, "after dlclose");
#endif
  raise(SIGBUS);
  Expect(ownBusErrors == 1, "the host's own SIGBUS did not reach its handler");
  return failures == 0 ? 0 : 1;
}
