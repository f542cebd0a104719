/*
 * Runs one GLib main loop on a detached thread and lets other threads execute a function there
 * synchronously. The first use of the context creates it and starts the thread; later uses share
 * both.
 */
#include "webrtc/ice/glib_loop.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace webrtc::ice {

namespace {

struct Shared {
  GMainContext* ctx = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  Shared() {
    std::thread([c = ctx, l = loop] {
      // Sources libnice makes for itself attach to the thread-default context.
      pthread_setname_np(pthread_self(), "glib");
      g_main_context_push_thread_default(c);
      g_main_loop_run(l);
    }).detach();
  }
};

Shared& Get() {
  static auto* s = new Shared();
  return *s;
}

struct Call {
  const std::function<void()>* fn;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

}  // namespace

GMainContext* SharedContext() { return Get().ctx; }

void RunOnGlibThread(const std::function<void()>& fn) {
  GMainContext* ctx = SharedContext();
  // Queuing from the GLib thread itself would wait for a callback that only this thread can run.
  if (g_main_context_is_owner(ctx)) {
    fn();
    return;
  }
  Call call{&fn};
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_HIGH);
  g_source_set_callback(
      src,
      [](gpointer p) -> gboolean {
        auto* c = static_cast<Call*>(p);
        (*c->fn)();
        // `call` lives on the waiting caller's stack. Notifying under the lock keeps that caller
        // from returning and destroying the condition variable too early.
        std::lock_guard lock(c->mu);
        c->done = true;
        c->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      &call, nullptr);
  g_source_attach(src, ctx);
  g_source_unref(src);
  std::unique_lock lock(call.mu);
  call.cv.wait(lock, [&] { return call.done; });
}

}  // namespace webrtc::ice
