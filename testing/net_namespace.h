// A network namespace for the calling thread alone, with its loopback up at a chosen MTU: a
// small-MTU path made for real on one machine. What the thread makes from then on (sockets,
// threads, child processes) lives there. Needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN).
//
//   std::thread([&] {
//     if (auto why = EnterNetNamespace(1100); !why.empty()) return;  // starts with "unshare" when denied
//     ... sockets on 127.0.0.1 here meet a path MTU of 1100 ...
//     SetLoopbackMtu(1500);  // the route's MTU changes under them
//   }).join();
//
// Lifetime: the namespace lasts while a thread, process or socket of it does.
// Threads: changes only the calling thread; call it before that thread starts the others it needs.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace ruzodoz::testnet {

// Sets the loopback's MTU and brings it up; in the calling thread's namespace. False, with errno
// set, when the kernel refuses.
inline bool SetLoopbackMtu(int mtu) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  ifr.ifr_mtu = mtu;
  bool ok = ::ioctl(fd, SIOCSIFMTU, &ifr) == 0;
  ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

// Empty on success, else why not: "unshare: ..." when namespaces are not permitted here.
inline std::string EnterNetNamespace(int loopbackMtu) {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (!SetLoopbackMtu(loopbackMtu)) return std::string("loopback: ") + std::strerror(errno);
  return "";
}

}  // namespace ruzodoz::testnet
