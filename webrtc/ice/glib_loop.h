// The GLib main context that libnice runs every ICE agent of the process on, with the one
// thread that runs it. libnice's work there never blocks (timers, socket reads, signals that
// only post to the agents' event loops), so the agents share it instead of a thread and a
// wake-up descriptor each.
//
//   NiceAgent* a = nice_agent_new_full(SharedContext(), ...);
//   RunOnGlibThread([&] { /* no callback of `a` runs concurrently with this */ });
//
// Lifetime: created on first use and never destroyed, so sources still attached at exit
// touch nothing freed.
// Threads: RunOnGlibThread may be called from any thread; it runs inline on the GLib thread.
#pragma once

#include <glib.h>

#include <functional>

namespace webrtc::ice {

GMainContext* SharedContext();

// Runs `fn` on the shared context's thread and waits for it to return.
void RunOnGlibThread(const std::function<void()>& fn);

}  // namespace webrtc::ice
