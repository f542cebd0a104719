// The file descriptors the server may still open. GLib aborts the process when it cannot make
// a wakeup (every ICE agent makes one), so a join is admitted only while what it will open fits
// under RLIMIT_NOFILE with a spare left, and a connection is dropped at once when even the
// spare is nearly gone.
//
//   RaiseDescriptorLimit();                          // once, at start
//   if (FreeDescriptors() < JoinDescriptors(1) + kDescriptorSpare) refuse();
//
// Threads: any; the counts are of the whole process.
#pragma once

#include <cstddef>
#include <optional>

#include "core/error.h"

namespace ruzodoz::devserver {

extern const core::Error ErrDescriptorLimit;  // "file descriptor limit reached"

// Kept free past every admitted join: what members open after their join (a publisher's ICE
// sockets, an ICE restart's, recordings, accepted connections to be refused).
inline constexpr size_t kDescriptorSpare = 64;
// Below this many free, an accepted connection is closed without reading it.
inline constexpr size_t kAcceptSpare = 24;

// What a participant opens once admitted (its signal socket is open already): a wakeup and a
// socket per local ICE address for each of its two ICE agents, twice over for an ICE restart.
constexpr size_t JoinDescriptors(size_t iceAddresses) { return 2 * (1 + 2 * iceAddresses); }

// The soft RLIMIT_NOFILE.
size_t DescriptorLimit();
// Descriptors open now, counted in /proc/self/fd; nothing when not even that can be opened.
std::optional<size_t> OpenDescriptors();
// The limit less what is open: 0 when none is left to count them with, and no bound without /proc.
size_t FreeDescriptors();

struct RaisedLimit {
  size_t before = 0;
  size_t after = 0;
};
// Raises the soft limit to the hard one.
core::Result<RaisedLimit> RaiseDescriptorLimit();

}  // namespace ruzodoz::devserver
