// Process-wide task pool and timer queue. Both are created on first use and never destroyed,
// so work still queued when main returns touches nothing freed; exit also waits up to half a
// second for running tasks, so that those winding down finish before static objects go.
#pragma once

#include <chrono>
#include <functional>

namespace core {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;
using Duration = std::chrono::nanoseconds;

inline SteadyTime SteadyNow() { return SteadyClock::now(); }

// Runs `fn` on a task of its own (a pooled thread). A blocking `fn` never delays another one:
// the pool grows when every worker is busy.
void Go(std::function<void()> fn);

}  // namespace core
