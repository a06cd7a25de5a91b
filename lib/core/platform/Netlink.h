#pragma once

// A dump request on a route netlink socket of the calling thread's network namespace.

#include <linux/netlink.h>

#include <functional>

namespace netlink {

// Sends one dump request (`type`, e.g. RTM_GETROUTE, for `family`) and hands every answer
// message to `onMessage`. False (with errno set) when the socket or the exchange fails.
bool dump(int type, unsigned char family, const std::function<void(const nlmsghdr&)>& onMessage);

}  // namespace netlink
