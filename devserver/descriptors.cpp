/*
 * Compares the process's open descriptors, counted from /proc/self/fd, with its soft
 * RLIMIT_NOFILE, and can raise that limit to the hard one.
 */
#include "devserver/descriptors.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

namespace ruzodoz::devserver {

const core::Error ErrDescriptorLimit = core::Error::New("file descriptor limit reached");

size_t DescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
    // A failed query reads as no limit, the same as an infinite one.
    return std::numeric_limits<size_t>::max();
  }
  return static_cast<size_t>(rl.rlim_cur);
}

std::optional<size_t> OpenDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return std::nullopt;
  size_t n = 0;
  while (dirent* e = readdir(d)) {
    // Skips the "." and ".." entries, which are not descriptors.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  // The directory's own descriptor was listed too.
  return n > 0 ? n - 1 : 0;
}

size_t FreeDescriptors() {
  auto open = OpenDescriptors();
  if (!open) {
    // Not one left to list them with; without /proc they go uncounted, as before the count.
    return errno == EMFILE || errno == ENFILE ? 0 : std::numeric_limits<size_t>::max();
  }
  size_t limit = DescriptorLimit();
  // Open descriptors can outnumber a limit lowered after they were opened, and the unsigned
  // difference would wrap to a huge number. With a limit of 200 and 180 open, 20 are free.
  return limit > *open ? limit - *open : 0;
}

core::Result<RaisedLimit> RaiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    return core::Fail(core::Error::New(std::string("getrlimit: ") + std::strerror(errno)));
  }
  RaisedLimit out{static_cast<size_t>(rl.rlim_cur), static_cast<size_t>(rl.rlim_cur)};
  if (rl.rlim_cur == rl.rlim_max) return out;
  rl.rlim_cur = rl.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    return core::Fail(core::Error::New(std::string("setrlimit: ") + std::strerror(errno)));
  }
  // Read back from the system, so the caller reports the limit in force.
  out.after = DescriptorLimit();
  return out;
}

}  // namespace ruzodoz::devserver
