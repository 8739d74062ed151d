/*
 * Gives the calling thread its own network namespace through unshare and turns on the loopback
 * interface, which starts out down there. A failure is returned as false, not thrown.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace testsupport {

bool bring_loopback_up() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // Setting flags replaces the whole set, so the current ones are read first and extended.
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  ::close(fd);
  return ok;
}

bool isolate_network_namespace() {
  // This descriptor is the way back: setns needs it once unshare has left the old namespace.
  int previous = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (previous < 0) return false;
  bool ok = ::unshare(CLONE_NEWNET) == 0;
  if (ok && !bring_loopback_up()) {
    // A namespace without a working loopback is worse than the shared one.
    (void)::setns(previous, CLONE_NEWNET);
    ok = false;
  }
  ::close(previous);
  return ok;
}

}  // namespace testsupport
