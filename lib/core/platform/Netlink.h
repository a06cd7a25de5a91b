#pragma once

// Requests on a route netlink socket of the calling thread's network namespace.

#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <span>

namespace netlink {

// Sends one dump request (`type`, e.g. RTM_GETROUTE, for `family`) and hands every answer
// message to `onMessage`. False (with errno set) when the socket or the exchange fails.
bool dump(int type, unsigned char family, const std::function<void(const nlmsghdr&)>& onMessage);

// Sends one request (`message`, its nlmsg_len bytes; the acknowledgement flag and a sequence
// number are set here) and waits for the kernel's acknowledgement. False (with errno set)
// when the kernel refuses it, e.g. EPERM without CAP_NET_ADMIN.
bool request(nlmsghdr& message);

// What one received block of answers says about the exchange.
enum class BlockOutcome { NeedMore, Ended, Refused };

// Walks the messages of one received block (aligned to 4 bytes) and hands each answer to
// request `sequence` that is not an acknowledgement to `isLast`, whose true result ends the
// exchange. An acknowledgement ends it too; an error answer, or one too short to say which
// error, refuses it with `error` set to the errno value.
BlockOutcome scanAnswerBlock(std::span<const char> block, uint32_t sequence,
                             const std::function<bool(const nlmsghdr&)>& isLast, int& error);

}  // namespace netlink
