// One-shot timers and periodic tickers on the steady clock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "core/task.h"

namespace core {

// A one-shot delayed call. Copies share the same pending call.
class Timer {
 public:
  Timer() = default;
  // Stops the call if it has not started; true when this call stopped it.
  bool Stop() const;
  // True while the call is still waiting.
  bool Pending() const;

  struct Entry;

 private:
  friend Timer AfterFunc(Duration delay, std::function<void()> fn);
  explicit Timer(std::shared_ptr<Entry> e) : entry_(std::move(e)) {}
  std::shared_ptr<Entry> entry_;
};

// Calls `fn` after `delay`, on a task of its own (never on the caller).
Timer AfterFunc(Duration delay, std::function<void()> fn);

// Calls `fn` every `period` until stopped, on a task of the process pool (see Go), so a ticker
// costs no thread between its calls and a slow `fn` delays only its own next call. The first
// call comes one period after the start; calls never overlap and ticks are never queued up.
class Ticker {
 public:
  Ticker(Duration period, std::function<void()> fn);
  ~Ticker();  // stops
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  // Stops the ticker and waits for a running call to end, unless called from inside `fn`.
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

std::unique_ptr<Ticker> NewTicker(Duration period, std::function<void()> fn);

}  // namespace core
