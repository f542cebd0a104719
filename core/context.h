// Cancellable contexts with deadlines, after Go's context package. A Context is a cheap value
// sharing one state; cancelling a parent cancels every child.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "core/error.h"
#include "core/task.h"

namespace core {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  // A context that is never done (Background()).
  Context();

  bool Done() const;
  // Empty while not done; then ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  // Blocks until done or until `d` has passed; true when done.
  bool WaitFor(Duration d) const;
  bool WaitUntil(SteadyTime t) const;
  void Wait() const;
  std::optional<SteadyTime> Deadline() const;

  // Calls `fn` once when the context ends (at once, on this thread, if it already has). The
  // returned id removes a call that has not run with RemoveOnDone.
  uint64_t OnDone(std::function<void()> fn) const;
  void RemoveOnDone(uint64_t id) const;

  struct State;

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

using CancelFunc = std::function<void()>;

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// A child of `parent` that also ends when `other` does, for the scope of this object: a wait
// bounded by the caller's context and by the life of the object it waits on.
//
//   UntilEither wait(ctx, closed);
//   queue->ReceiveOrDone(wait.ctx);
class UntilEither {
 public:
  UntilEither(const Context& parent, const Context& other) : other_(other) {
    std::tie(ctx, cancel_) = WithCancel(parent);
    id_ = other_.OnDone(cancel_);
  }
  ~UntilEither() {
    other_.RemoveOnDone(id_);
    cancel_();
  }
  UntilEither(const UntilEither&) = delete;
  UntilEither& operator=(const UntilEither&) = delete;

  Context ctx;

 private:
  Context other_;
  CancelFunc cancel_;
  uint64_t id_ = 0;
};

}  // namespace core
