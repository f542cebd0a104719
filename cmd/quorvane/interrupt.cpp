#include "cmd/quorvane/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace quorvane {

const core::Error ErrInterrupt = core::Error::New("cannot catch the interrupt signal");

namespace {

std::atomic<int> g_writeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");

void OnInterrupt(int) {
  const int saved = errno;
  const char b = 1;
  // Non-blocking: with interrupts already pending the byte is simply not needed.
  [[maybe_unused]] ssize_t n = ::write(g_writeFd.load(std::memory_order_relaxed), &b, 1);
  errno = saved;
}

core::Error SystemError(const char* what) {
  return core::Error::Wrapping(std::string(ErrInterrupt.Text()) + ": " + what + ": " + std::strerror(errno),
                               ErrInterrupt);
}

}  // namespace

core::Result<std::unique_ptr<Interrupt>> Interrupt::Catch() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return core::Fail(SystemError("pipe"));
  if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    auto err = SystemError("fcntl");
    ::close(fds[0]);
    ::close(fds[1]);
    return core::Fail(err);
  }
  g_writeFd.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: the kernel hands the signal to the main thread, which waits in read(); that
  // read must return (EINTR, then read again) for a handler that ThreadSanitizer defers until the
  // interrupted call has returned, or the handler would never run there.
  sa.sa_flags = 0;
  if (::sigaction(SIGINT, &sa, nullptr) != 0) {
    auto err = SystemError("sigaction");
    g_writeFd.store(-1);
    ::close(fds[0]);
    ::close(fds[1]);
    return core::Fail(err);
  }
  return std::unique_ptr<Interrupt>(new Interrupt(fds[0]));
}

void Interrupt::Wait() {
  char b;
  for (;;) {
    ssize_t n = ::read(readFd_, &b, 1);
    if (n == 1) return;
    if (n < 0 && errno == EINTR) continue;
    return;  // the pipe cannot fail while it is open; never wait forever on a broken one
  }
}

}  // namespace quorvane
