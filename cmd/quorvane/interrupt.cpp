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

constexpr char kSignalByte = 's';
constexpr char kDisconnectedByte = 'd';
constexpr char kFailedByte = 'f';
constexpr char kUnpublishedByte = 'u';
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> g_writeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");

void Notify(int fd, char b) {
  // Non-blocking: with a byte already waiting, this one is simply not needed.
  [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
}

void OnSignal(int) {
  const int saved = errno;
  Notify(g_writeFd.load(std::memory_order_relaxed), kSignalByte);
  errno = saved;
}

core::Error SystemError(const char* what) {
  return core::Error::Wrapping(std::string(ErrInterrupt.Text()) + ": " + what + ": " + std::strerror(errno),
                               ErrInterrupt);
}

}  // namespace

core::Result<std::shared_ptr<Interrupt>> Interrupt::New() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return core::Fail(SystemError("pipe"));
  if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    auto err = SystemError("fcntl");
    ::close(fds[0]);
    ::close(fds[1]);
    return core::Fail(err);
  }
  return std::shared_ptr<Interrupt>(new Interrupt(fds[0], fds[1]));
}

Interrupt::~Interrupt() {
  // A handler that is still installed goes on writing to the pipe; it stays open then.
  if (g_writeFd.load() == writeFd_) return;
  ::close(readFd_);
  ::close(writeFd_);
}

core::Error Interrupt::CatchSignals() {
  g_writeFd.store(writeFd_);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: the kernel hands the signal to the main thread, which waits in read(); that
  // read must return (EINTR, then read again) for a handler that ThreadSanitizer defers until the
  // interrupted call has returned, or the handler would never run there.
  sa.sa_flags = 0;
  for (int sig : kSignals) {
    if (::sigaction(sig, &sa, nullptr) != 0) return SystemError("sigaction");
  }
  return {};
}

void Interrupt::Disconnected() { Notify(writeFd_, kDisconnectedByte); }

void Interrupt::Failed(const core::Error& err) {
  {
    std::lock_guard lock(mu_);
    if (failure_) return;
    failure_ = err;
  }
  Notify(writeFd_, kFailedByte);
}

core::Error Interrupt::Failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}
void Interrupt::Unpublished() { Notify(writeFd_, kUnpublishedByte); }

Interrupt::Cause Interrupt::Wait() {
  char b = kSignalByte;
  for (;;) {
    ssize_t n = ::read(readFd_, &b, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    break;  // the pipe cannot fail while it is open; never wait forever on a broken one
  }
  if (b == kDisconnectedByte) return Cause::kDisconnected;
  if (b == kFailedByte) return Cause::kFailed;
  if (b == kUnpublishedByte) return Cause::kUnpublished;
  return Cause::kSignal;
}

}  // namespace quorvane
