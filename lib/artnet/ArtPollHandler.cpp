#include "ArtPollHandler.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "ArtNetDeviceInfoManager.h"
#include "ArtNetScheduler.h"
#include "ExternalControllerTracker.h"
#include "OVNetworkLinkInterface.h"
#include "OVSocketManager.h"

namespace {
constexpr uint64_t kMs = 1000;
constexpr uint64_t kReplyBaseDelay = 100 * kMs;

uint32_t seedFromMac(const MacAddress& mac) {
  uint32_t value = 0;
  for (uint8_t byte : mac.bytes()) value = (value * 33) ^ byte;
  return value == 0 ? 0x9E3779B9u : value;
}

uint32_t xorshift32(uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// Whether one of the node's ports has a Port-Address inside [bottom, top].
bool servesTarget(const ArtNetDeviceInfo& node, uint16_t bottom, uint16_t top) {
  std::array<ArtNetPort, ArtNetDeviceInfo::MAX_BIND_INDEXES * 4> ports;
  const size_t count = node.listPorts(ports);
  for (size_t i = 0; i < count; ++i) {
    const ArtNetPort& port = ports[i];
    const auto inside = [&](uint16_t address) { return address >= bottom && address <= top; };
    if ((port.direction & ArtNetPort::Input) != 0 && inside(port.inputPortAddress())) return true;
    if ((port.direction & ArtNetPort::Output) != 0 && inside(port.outputPortAddress())) return true;
  }
  return false;
}
}  // namespace

namespace artnet {
std::array<uint8_t, ArtPollHandler::DIAG_DATA_LENGTH> buildArtDiagData(uint8_t priority,
                                                                       uint8_t logicalPort,
                                                                       std::string_view text) {
  std::array<uint8_t, ArtPollHandler::DIAG_DATA_LENGTH> image{};
  writeArtNetHeader(image, OP_DIAG_DATA);
  image[13] = priority;
  image[14] = logicalPort;
  const size_t length = std::min<size_t>(text.size(), 511);
  std::copy_n(text.begin(), length, image.begin() + 18);
  writeBigEndian16(&image[16], uint16_t(length + 1));
  return image;
}
}  // namespace artnet

ArtPollHandler::ArtPollHandler(ExternalControllerTracker* tracker, MonotonicNanos clock)
    : ArtNetHandler(artnet::OP_POLL),
      tracker_(tracker != nullptr ? tracker : &ExternalControllerTracker::instance()),
      clock_(clock ? std::move(clock) : MonotonicNanos(monotonicNanos)) {}

void ArtPollHandler::name(char* buffer, size_t size) const {
  std::snprintf(buffer, size, "%s", "ArtPoll");
}

uint64_t ArtPollHandler::nextReplyDelay(const ArtNetDeviceInfoManager& manager) {
  uint32_t current = state_.load();
  uint32_t next = 0;
  do {
    const uint32_t seed = current != 0 ? current : seedFromMac(manager.localDevice().network.mac);
    next = xorshift32(seed);
  } while (!state_.compare_exchange_weak(current, next));
  return kReplyBaseDelay + uint64_t(next % 500) * kMs;
}

// Broadcast diagnostics go to the directed broadcast of the link the poll came in on: the
// controller's own record carries no broadcast address, and 0.0.0.0 never leaves the host.
IPv4 ArtPollHandler::diagnosticsBroadcast(const ArtNetDeviceInfo& local,
                                          const ConnectionInfo& connection) {
  if (connection.link != nullptr && !connection.link->getIp().isEmpty())
    return connection.link->getBroadcastAddress();
  if (!local.network.broadcast.isEmpty()) return local.network.broadcast;
  return IPv4(0xFFFFFFFF);
}

void ArtPollHandler::handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& manager,
                            const ConnectionInfo& connection, ArtNetScheduler* scheduler) {
  std::array<uint8_t, artnet::ART_POLL_LENGTH> poll{};
  std::copy_n(packet.begin(), std::min(packet.size(), poll.size()), poll.begin());
  const uint8_t flags = poll[FLAGS];
  const IPv4 source = connection.sourceIp;

  if (!isLocalOrIgnoredAddress(source, connection.localIp)) {
    const bool ownProduct =
        artnet::readBigEndian16(&poll[ESTA_MAN]) == artnet::OWN_ESTA_MANUFACTURER &&
        artnet::readBigEndian16(&poll[OEM]) == artnet::OWN_OEM;
    std::lock_guard lock(tracker_->mutex());
    tracker_->touchController(ControllerProtocol::ArtNet, source, clock_(), ownProduct ? 1 : 0);
  }

  const ArtNetDeviceInfo& local = manager.localDevice();
  if ((flags & FLAG_TARGETED) != 0 &&
      !servesTarget(local, artnet::readBigEndian16(&poll[TARGET_BOTTOM]),
                    artnet::readBigEndian16(&poll[TARGET_TOP])))
    return;
  if (scheduler == nullptr) return;

  std::array<ArtPollReplyMembers, ArtNetDeviceInfo::MAX_BIND_INDEXES> replies;
  const size_t count = manager.buildPollReplies(replies);
  const uint64_t now = scheduler->now();
  const std::optional<IPv4> announced = manager.announcedAddress();
  for (size_t i = 0; i < count; ++i) {
    if (announced) {
      replies[i].setIp(*announced);
      replies[i].setBindIp(*announced);
    } else if (connection.link != nullptr) {
      replies[i].setIp(connection.link->getIp());
      replies[i].setBindIp(connection.link->getIp());
    }
    scheduler->schedule(now + nextReplyDelay(manager), replies[i].data, source, connection.link);
  }

  if ((flags & FLAG_DIAGNOSTICS) != 0) {
    const IPv4 destination =
        (flags & FLAG_DIAG_UNICAST) != 0 ? source : diagnosticsBroadcast(local, connection);
    const auto diag = artnet::buildArtDiagData(poll[DIAG_PRIORITY], 0, "Nothing to report.");
    scheduler->schedule(now + kReplyBaseDelay + uint64_t(std::rand() % 500) * kMs, diag,
                        destination, connection.link, ArtNetScheduler::Spacing::PerDestination);
  }
}
