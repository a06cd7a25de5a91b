#pragma once

// Requests on a route netlink socket of the calling thread's network namespace.

#include <linux/netlink.h>

#include <functional>

namespace netlink {

// Sends one dump request (`type`, e.g. RTM_GETROUTE, for `family`) and hands every answer
// message to `onMessage`. False (with errno set) when the socket or the exchange fails.
bool dump(int type, unsigned char family, const std::function<void(const nlmsghdr&)>& onMessage);

// Sends one request (`message`, its nlmsg_len bytes; the acknowledgement flag and a sequence
// number are set here) and waits for the kernel's acknowledgement. False (with errno set)
// when the kernel refuses it, e.g. EPERM without CAP_NET_ADMIN.
bool request(nlmsghdr& message);

}  // namespace netlink
