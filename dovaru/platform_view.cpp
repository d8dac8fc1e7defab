// platform_view.cpp - shared mappings of a data file for the POSIX table,
// and the copies in and out of them that survive the file being cut short.
//
// A mapping shows the file itself, so reading a frame costs no system call
// and no copy of the bytes around it, and writing a frame header is a store
// into the page cache, the same bytes a pwrite would put there. The price
// is the way a mapping fails: when another program cuts the file while it
// is mapped, or the file system has no room for a page being written,
// touching the page raises SIGBUS. Every copy in or out of a view therefore
// runs under a guard: a SIGBUS handler, installed once for the process,
// jumps back into the copy that faulted, which then reports false. A SIGBUS
// raised anywhere else is handed to the handler that was in force before
// ours, or ends the process as it would have without us.
//
// A program that puts its own SIGBUS handler in place after ours gets no
// views from then on (MapView checks which handler is in force): the
// engines then read and write through ReadAt and WriteAt, as with a table
// without views.
#include "dovaru/platform_view.h"

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstring>

#include <sys/mman.h>

#include "dovaru/platform.h"

namespace dovaru {
namespace {

// The copy in progress on this thread, or nullptr. SIGBUS from a memory
// access is delivered to the thread that made it, so a per-thread slot is
// enough. It lives in the static TLS block (initial-exec), also when the
// library is loaded at run time, so the handler reads it on any thread
// without the allocation a lazily made TLS block would need.
__attribute__((tls_model("initial-exec"))) thread_local sigjmp_buf *volatile t_guard = nullptr;
struct sigaction g_previous; // the SIGBUS disposition before ours

void OnBusError(int signal, siginfo_t *info, void *context) {
  if (sigjmp_buf *resume = t_guard) {
    t_guard = nullptr;
    siglongjmp(*resume, 1);
  }
  if (g_previous.sa_flags & SA_SIGINFO) {
    g_previous.sa_sigaction(signal, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(signal);
    return;
  }
  // Not ours, and no handler before us. A signal sent by another process is
  // ignored or ends the process as before; a fault cannot be ignored, so
  // the default is put back and the access, made again on return, ends the
  // process with SIGBUS as it would have without us.
  const bool sent = info != nullptr && info->si_code <= 0;
  if (sent && g_previous.sa_handler == SIG_IGN) return;
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(SIGBUS, &fallback, nullptr);
  if (sent) raise(SIGBUS);
}

// SA_NODEFER: the handler leaves by siglongjmp without restoring a signal
// mask (that would cost a system call per copy), so it must not block
// SIGBUS while it runs.
bool InstallGuard() {
  struct sigaction guard {};
  guard.sa_sigaction = OnBusError;
  guard.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&guard.sa_mask);
  return sigaction(SIGBUS, &guard, &g_previous) == 0;
}

bool GuardInForce() {
  static const bool installed = InstallGuard();
  if (!installed) return false;
  struct sigaction now;
  if (sigaction(SIGBUS, nullptr, &now) != 0) return false;
  return (now.sa_flags & SA_SIGINFO) != 0 && now.sa_sigaction == OnBusError;
}

} // namespace

uint8_t *PosixMapView(int fd, uint64_t offset, size_t length, bool writable) {
  if (length == 0 || offset % kViewAlign != 0 || offset > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return nullptr;
  }
  if (!GuardInForce()) {
    errno = ENOTSUP;
    return nullptr;
  }
  const int protection = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  void *view = ::mmap(nullptr, length, protection, MAP_SHARED, fd, static_cast<off_t>(offset));
  return view == MAP_FAILED ? nullptr : static_cast<uint8_t *>(view);
}

void PosixUnmapView(uint8_t *view, size_t length) {
  if (view != nullptr) ::munmap(view, length);
}

namespace {

// The fences keep the compiler from moving the copy out from between the
// two writes of the guard: it knows memcpy does not read t_guard. The
// release fence after a copy into a view keeps its stores ahead of the next
// copy's, on every processor, as the order of two pwrites would be.
bool GuardedCopy(void *to, const void *from, size_t count) {
  sigjmp_buf resume;
  if (sigsetjmp(resume, 0) != 0) return false;
  t_guard = &resume;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(to, from, count);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_guard = nullptr;
  return true;
}

} // namespace

bool PosixCopyFromView(void *buf, const uint8_t *from, size_t count) {
  return GuardedCopy(buf, from, count);
}

bool PosixCopyToView(uint8_t *to, const void *buf, size_t count) {
  const bool placed = GuardedCopy(to, buf, count);
  std::atomic_thread_fence(std::memory_order_release);
  return placed;
}

} // namespace dovaru
