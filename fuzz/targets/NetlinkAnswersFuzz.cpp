// Netlink answers as the kernel's socket hands them: one received block, walked message by
// message, each route and neighbour message read by its reader.

#include <linux/netlink.h>

#include "FuzzSupport.h"
#include "HostInterfaces.h"
#include "NeighbourTable.h"
#include "Netlink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint32_t> words = mx::fuzz::alignedCopy(data, size);
  const std::span<const char> block(reinterpret_cast<const char*>(words.data()), size);
  DefaultGateways gateways;
  int error = 0;
  const netlink::BlockOutcome outcome = netlink::scanAnswerBlock(
      block, 1,
      [&](const nlmsghdr& header) {
        MX_FUZZ_CHECK(header.nlmsg_len >= sizeof(nlmsghdr) && header.nlmsg_len <= size);
        addDefaultRoute(header, gateways);
        neighbourEntryOf(header, IPv4(0x0A000001));
        return header.nlmsg_type == NLMSG_DONE;
      },
      error);
  if (outcome == netlink::BlockOutcome::Refused) MX_FUZZ_CHECK(error > 0);
  for (const auto& [index, gateway] : gateways.ipv4) MX_FUZZ_CHECK(index != 0);
  return 0;
}
