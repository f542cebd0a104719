// Waiting for the interrupt signal (SIGINT, Ctrl-C). The handler only writes one byte to a pipe;
// the waiting task reads it, so nothing but an async-signal-safe write runs in signal context.
// Until Catch is called, an interrupt keeps its default effect of ending the process.
//
//   auto interrupt = Interrupt::Catch();
//   if (!interrupt) return fail(interrupt.error());
//   (*interrupt)->Wait();   // returns once SIGINT has arrived
//
// Lifetime: one per process, kept until the process exits; the handler stays installed and
// its pipe open, so later interrupts are absorbed.
// Threads: the signal may land on any thread; Wait may be called from one task at a time.
#pragma once

#include <memory>

#include "core/error.h"

namespace quorvane {

extern const core::Error ErrInterrupt;  // "cannot catch the interrupt signal"

class Interrupt {
 public:
  static core::Result<std::unique_ptr<Interrupt>> Catch();
  void Wait();

 private:
  explicit Interrupt(int readFd) : readFd_(readFd) {}
  int readFd_;
};

}  // namespace quorvane
