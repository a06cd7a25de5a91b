/*
 * Finds the hardware address of an IPv4 neighbour through the kernel's neighbour table.
 * requestHardwareAddress first looks for a confirmed entry; failing that, it prompts the kernel to
 * resolve the address and polls the table until an entry is confirmed or the deadline passes. Each
 * look is a fresh netlink dump, filtered message by message by neighbourEntryOf. The kernel does
 * the resolving, so nothing here handles ARP itself.
 */
#include "NeighbourTable.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "Netlink.h"

namespace {

// RFC 863 discard: nobody needs to listen, the datagram only has to leave.
constexpr uint16_t kDiscardPort = 9;
constexpr auto kPollInterval = std::chrono::milliseconds(20);
// However long the kernel delays its first probe, a request ends after this.
constexpr auto kLongestRequest = std::chrono::seconds(10);

// Sending to an address on the local link makes the kernel resolve it. Errors are ignored, since
// the caller judges success by the neighbour table alone.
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

// Puts an entry the kernel holds into probing at once, as `ip neigh change ADDRESS dev IF nud
// probe` does: a datagram alone would leave a stale entry waiting seconds before its first
// probe. Refused without CAP_NET_ADMIN; the caller copes.
void askKernelToProbe(IPv4 address, int interfaceIndex) {
  // Header, fixed part and attribute lie back to back as netlink expects; the alignment keeps the
  // attribute on a 4-byte boundary, and the zero initialisation clears the fields not set below.
  struct {
    nlmsghdr header;
    ndmsg neighbour;
    alignas(NLMSG_ALIGNTO) char attributes[RTA_SPACE(4)];
  } request{};
  // 16 bytes of header, 12 of ndmsg and 8 for the attribute with its IPv4 address: 36 in total.
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg)) + RTA_LENGTH(4);
  request.header.nlmsg_type = RTM_NEWNEIGH;
  request.header.nlmsg_flags = NLM_F_REPLACE;
  request.neighbour.ndm_family = AF_INET;
  request.neighbour.ndm_ifindex = interfaceIndex;
  request.neighbour.ndm_state = NUD_PROBE;
  auto* destination = reinterpret_cast<rtattr*>(request.attributes);
  destination->rta_type = NDA_DST;
  destination->rta_len = RTA_LENGTH(4);
  const uint32_t wanted = htonl(address.value());
  std::memcpy(RTA_DATA(destination), &wanted, 4);
  netlink::request(request.header);
}

}  // namespace

bool NeighbourEntry::confirmed() const {
  // A stale entry may still carry an address, but one not recently verified, so it does not count.
  // The address is checked too, because a state alone does not guarantee a six-byte one.
  return (state & (NUD_REACHABLE | NUD_PERMANENT)) != 0 && mac.has_value();
}

// Gives the entry a message describes when it is an IPv4 neighbour message for exactly `address`,
// whatever its state; the hardware address is filled in where present.
std::optional<NeighbourEntry> neighbourEntryOf(const nlmsghdr& header, IPv4 address) {
  if (header.nlmsg_type != RTM_NEWNEIGH || header.nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg)))
    return std::nullopt;
  const auto* neighbour = static_cast<const ndmsg*>(NLMSG_DATA(&header));
  if (neighbour->ndm_family != AF_INET) return std::nullopt;
  const uint32_t wanted = htonl(address.value());
  const void* destination = nullptr;
  const rtattr* hardware = nullptr;
  // Bytes left after the fixed part; the attribute macros test and lower this count, which keeps
  // the walk within the message.
  int length = int(header.nlmsg_len) - int(NLMSG_SPACE(sizeof(ndmsg)));
  for (const rtattr* attribute = reinterpret_cast<const rtattr*>(
           reinterpret_cast<const char*>(neighbour) + NLMSG_ALIGN(sizeof(ndmsg)));
       RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
    if (attribute->rta_type == NDA_DST && RTA_PAYLOAD(attribute) == 4) {
      destination = RTA_DATA(attribute);
    } else if (attribute->rta_type == NDA_LLADDR) {
      hardware = attribute;
    }
  }
  // Compared in network byte order, as the attribute stores it. A message without a destination
  // cannot be matched and is skipped.
  if (destination == nullptr || std::memcmp(destination, &wanted, 4) != 0) return std::nullopt;
  NeighbourEntry entry;
  entry.state = neighbour->ndm_state;
  entry.interfaceIndex = neighbour->ndm_ifindex;
  // Only six-byte addresses fit MacAddress; for other link types `mac` stays unset, so the entry
  // can never be confirmed.
  if (hardware != nullptr && RTA_PAYLOAD(hardware) == 6) {
    MacAddress::Bytes bytes{};
    std::memcpy(bytes.data(), RTA_DATA(hardware), bytes.size());
    entry.mac = MacAddress::fromBytes(bytes);
  }
  return entry;
}

std::optional<NeighbourEntry> readNeighbour(IPv4 address) {
  std::optional<NeighbourEntry> found;
  netlink::dump(RTM_GETNEIGH, AF_INET, [&](const nlmsghdr& header) {
    if (found && found->confirmed()) return;
    std::optional<NeighbourEntry> entry = neighbourEntryOf(header, address);
    // The same address may be listed on several interfaces: the first match is kept until a
    // confirmed one replaces it, and that one then stays.
    if (entry && (!found || entry->confirmed())) found = entry;
  });
  return found;
}

std::optional<MacAddress> requestHardwareAddress(IPv4 address, std::chrono::milliseconds wait) {
  std::optional<NeighbourEntry> entry = readNeighbour(address);
  if (entry && entry->confirmed()) return entry->mac;
  // Only these two states need the push: the kernel keeps using such an entry for a while before
  // it verifies it.
  if (entry && (entry->state & (NUD_STALE | NUD_DELAY)) != 0)
    askKernelToProbe(address, entry->interfaceIndex);
  sendProbeDatagram(address);

  const auto latest = std::chrono::steady_clock::now() + kLongestRequest;
  // With a wait of zero or less the loop below does not run: the datagram has been sent, but
  // nothing is returned.
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPollInterval);
    // Read anew each round, as the state moves on in the kernel. Example with a wait of 100 ms: an
    // entry last seen delaying at 4.9 s moves the deadline to 5.0 s, and once it probes the
    // deadline stays put.
    entry = readNeighbour(address);
    if (entry && entry->confirmed()) return entry->mac;
    // Still delaying its first probe (we may not force it): the wait starts when it probes.
    if (entry && (entry->state & NUD_DELAY) != 0)
      deadline = std::min(std::chrono::steady_clock::now() + wait, latest);
  }
  return std::nullopt;
}
