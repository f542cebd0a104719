// What ends the command's wait in the room: a termination signal (SIGINT from Ctrl-C, SIGTERM
// from a service manager or a container runtime, SIGHUP when the terminal goes), the room gone
// for good, its track gone, or the file that can no longer be sent. The signal handler only
// writes one byte to a pipe, and so do Disconnected, Unpublished and Failed; the waiting task
// reads it, so nothing but an async-signal-safe write runs in signal context.
// Until CatchSignals is called, the signals keep their default effect of ending the process.
//
//   auto stop = Interrupt::New();
//   if (!stop) return fail(stop.error());
//   cb.OnDisconnected = [s = *stop] { s->Disconnected(); };
//   provider.OnReadError = [s = *stop](const core::Error& err) { s->Failed(err); };
//   ... publish ...
//   if (auto err = (*stop)->CatchSignals()) return fail(err);
//   if ((*stop)->Wait() == Interrupt::Cause::kSignal) leave();
//
// Lifetime: one per process, shared with the callbacks that report the room's end and kept
// until the process exits; the handlers stay installed and the pipe open, so later signals are
// absorbed.
// Threads: the signals may land on any thread, and Disconnected, Unpublished and Failed may be
// called from any task; Wait may be called from one task at a time.
#pragma once

#include <memory>
#include <mutex>

#include "core/error.h"

namespace quorvane {

extern const core::Error ErrInterrupt;  // "cannot catch the interrupt signal"

class Interrupt {
 public:
  enum class Cause {
    kSignal,        // SIGINT, SIGTERM or SIGHUP
    kDisconnected,  // Disconnected was called
    kFailed,        // Failed was called; Failure() says why
    kUnpublished,   // Unpublished was called
  };

  static core::Result<std::shared_ptr<Interrupt>> New();
  ~Interrupt();
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  core::Error CatchSignals();
  void Disconnected();
  // The first error given is the one kept.
  void Failed(const core::Error& err);
  core::Error Failure() const;
  void Unpublished();
  // The first cause that came, also one that came before the call.
  Cause Wait();

 private:
  Interrupt(int readFd, int writeFd) : readFd_(readFd), writeFd_(writeFd) {}
  int readFd_;
  int writeFd_;
  mutable std::mutex mu_;
  core::Error failure_;
};

}  // namespace quorvane
