#include "NeighbourTable.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "Netlink.h"

namespace {

// RFC 863 discard: nobody needs to listen, the datagram only has to leave.
constexpr uint16_t kDiscardPort = 9;
constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr uint16_t kUsableStates =
    NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT;

void sendProbeDatagram(IPv4 address) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(kDiscardPort);
  target.sin_addr.s_addr = htonl(address.value());
  const char payload = 0;
  ::sendto(fd, &payload, sizeof payload, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&target),
           sizeof target);
  ::close(fd);
}

}  // namespace

std::optional<MacAddress> lookupNeighbour(IPv4 address) {
  std::optional<MacAddress> found;
  const uint32_t wanted = htonl(address.value());
  netlink::dump(RTM_GETNEIGH, AF_INET, [&](const nlmsghdr& header) {
    if (found || header.nlmsg_type != RTM_NEWNEIGH) return;
    const auto* neighbour = static_cast<const ndmsg*>(NLMSG_DATA(&header));
    if (neighbour->ndm_family != AF_INET || (neighbour->ndm_state & kUsableStates) == 0) return;
    const void* destination = nullptr;
    const rtattr* hardware = nullptr;
    int length = int(header.nlmsg_len) - int(NLMSG_LENGTH(sizeof(ndmsg)));
    for (const rtattr* attribute = reinterpret_cast<const rtattr*>(
             reinterpret_cast<const char*>(neighbour) + NLMSG_ALIGN(sizeof(ndmsg)));
         RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
      if (attribute->rta_type == NDA_DST && RTA_PAYLOAD(attribute) == 4) {
        destination = RTA_DATA(attribute);
      } else if (attribute->rta_type == NDA_LLADDR) {
        hardware = attribute;
      }
    }
    if (destination == nullptr || hardware == nullptr || RTA_PAYLOAD(hardware) != 6) return;
    if (std::memcmp(destination, &wanted, 4) != 0) return;
    MacAddress::Bytes bytes{};
    std::memcpy(bytes.data(), RTA_DATA(hardware), bytes.size());
    found = MacAddress::fromBytes(bytes);
  });
  return found;
}

std::optional<MacAddress> requestHardwareAddress(IPv4 address, std::chrono::milliseconds wait) {
  if (auto known = lookupNeighbour(address)) return known;
  sendProbeDatagram(address);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPollInterval);
    if (auto answered = lookupNeighbour(address)) return answered;
  }
  return std::nullopt;
}
