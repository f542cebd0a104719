/*
 * Implements contexts as handles on a shared state whose error is set once and then stays. The
 * cancel function, the deadline timer and an ending parent all go through the same Cancel, which
 * wakes the waiters and runs the registered callbacks. A child registers such a callback with its
 * parent, which is how an ending travels down the tree. A handle without state is the background
 * context, which never ends and registers nothing.
 */
#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "core/timer.h"

namespace core {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

struct Context::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Error err;
  std::optional<SteadyTime> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  Timer timer;

  // The first caller wins and later ones return at once. Callbacks are taken out under the lock
  // but run after it is released, because they lock other contexts or may call back into this one.
  void Cancel(const Error& why) {
    std::map<uint64_t, std::function<void()>> run;
    Timer t;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      run.swap(callbacks);
      t = timer;
    }
    cv.notify_all();
    t.Stop();
    for (auto& [id, fn] : run) fn();
  }
};

Context::Context() = default;

Context Background() { return Context(); }

bool Context::Done() const {
  if (!s_) return false;
  std::lock_guard lock(s_->mu);
  return static_cast<bool>(s_->err);
}

Error Context::Err() const {
  if (!s_) return Error();
  std::lock_guard lock(s_->mu);
  return s_->err;
}

bool Context::WaitUntil(SteadyTime t) const {
  if (!s_) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    // Nothing can notify this local condition variable, so the call just sleeps until `t`.
    cv.wait_until(lock, t, [] { return false; });
    return false;
  }
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_until(lock, t, [&] { return static_cast<bool>(s_->err); });
}

bool Context::WaitFor(Duration d) const { return WaitUntil(SteadyNow() + d); }

void Context::Wait() const {
  if (!s_) {
    for (;;) WaitFor(std::chrono::hours(24));
  }
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return static_cast<bool>(s_->err); });
}

std::optional<SteadyTime> Context::Deadline() const {
  if (!s_) return std::nullopt;
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  if (!s_) return 0;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->err) {
      // Ids start at 1, which leaves 0 free to mean that nothing was registered.
      uint64_t id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  // Runs outside the lock, so `fn` may use this same context.
  fn();
  return 0;
}

void Context::RemoveOnDone(uint64_t id) const {
  if (!s_ || id == 0) return;
  std::lock_guard lock(s_->mu);
  // Once Cancel has taken the callbacks out, this finds nothing, and the call may still run.
  s_->callbacks.erase(id);
}

struct ContextAccess {
  static const std::shared_ptr<Context::State>& Get(const Context& c) { return c.s_; }
  static Context Make(std::shared_ptr<Context::State> s) { return Context(std::move(s)); }
};

namespace {

void ArmDeadline(const std::shared_ptr<Context::State>& s) {
  std::weak_ptr<Context::State> weak = s;
  std::lock_guard lock(s->mu);
  // An ended state has already stopped the timer it had, so one armed now would be left running.
  if (s->err) return;
  s->timer = AfterFunc(*s->deadline - SteadyNow(), [weak] {
    if (auto st = weak.lock()) st->Cancel(ErrDeadlineExceeded);
  });
}

std::pair<Context, CancelFunc> NewChild(const Context& parent, std::optional<SteadyTime> deadline) {
  auto s = std::make_shared<Context::State>();
  auto pd = parent.Deadline();
  // A child never outlasts its parent's deadline: with 1 h on the parent and 2 h asked for, it
  // gets 1 h.
  if (pd && (!deadline || *pd < *deadline)) deadline = pd;
  s->deadline = deadline;
  const auto& ps = ContextAccess::Get(parent);
  if (ps) {
    std::weak_ptr<Context::State> weak = s;
    std::weak_ptr<Context::State> weak_parent = ps;
    // Weak pointers keep the parent from holding abandoned children alive. If the parent has
    // already ended, this runs right here and returns id 0.
    uint64_t id = parent.OnDone([weak, weak_parent] {
      auto child = weak.lock();
      auto p = weak_parent.lock();
      if (child && p) {
        Error why;
        {
          std::lock_guard lock(p->mu);
          why = p->err;
        }
        child->Cancel(why);
      }
    });
    // The child drops its registration when it ends, so a long-lived parent does not collect
    // the callbacks of dead children.
    if (id != 0) {
      std::lock_guard lock(s->mu);
      // Key 0 cannot clash with the ids OnDone hands out.
      if (!s->err) s->callbacks.emplace(0, [parent, id] { parent.RemoveOnDone(id); });
    }
  }
  if (s->deadline) {
    if (*s->deadline <= SteadyNow()) {
      // Does nothing if the parent has already ended the child, so the parent's error stays.
      s->Cancel(ErrDeadlineExceeded);
    } else {
      ArmDeadline(s);
    }
  }
  return {ContextAccess::Make(s), [s] { s->Cancel(ErrCanceled); }};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return NewChild(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  return NewChild(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return NewChild(parent, SteadyNow() + timeout);
}

}  // namespace core
