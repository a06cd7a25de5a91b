// signet::NodeReceiver poll and request handling: datagrams into a secure and an open node
// whose state lives across inputs. Every reply fits one datagram, parses and, from the secure
// node, verifies with its citizen key; a refused request leaves no reply behind.

#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "NodeReceiver.h"
#include "TlvCodec.h"
#include "Topic.h"

namespace {

// The keys the corpus was sealed with: (seed + 7 * i) mod 256.
std::array<uint8_t, 32> seededKey(uint8_t seed) {
  std::array<uint8_t, 32> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(seed + 7 * i);
  return bytes;
}

struct Nodes {
  int64_t now = 1'700'000'000'000'000;
  int64_t steady = 1'000'000'000;
  const std::array<uint8_t, 32> citizen = seededKey(5);
  const std::array<uint8_t, 32> managerGlobal = seededKey(21);
  const std::array<uint8_t, 32> managerLocal = seededKey(37);
  std::unique_ptr<signet::NodeReceiver> secure;
  std::unique_ptr<signet::NodeReceiver> open;

  Nodes() {
    secure = make(signet::kSecurityModeSecure);
    open = make(signet::kSecurityModeOpen);
  }

  std::unique_ptr<signet::NodeReceiver> make(uint8_t mode) {
    signet::NodeConfig config;
    config.tuid = {0x53, 0x49, 0x47, 0x00, 0x00, 0x01};
    config.manufacturerCode = 0x7FF0;
    config.productVariantId = 1;
    config.securityMode = mode;
    signet::NodeRootData root;
    root.roles = 0x04;
    root.deviceLabel = "Bar";
    root.network.present = true;
    signet::NodeEndpointData endpoint;
    endpoint.endpoint = 1;
    endpoint.capabilities = 0x0F;
    endpoint.direction = 0x05;
    endpoint.rdmQueue = {4, 2};
    endpoint.failover.emplace();
    endpoint.multicast = 0;
    auto node =
        std::make_unique<signet::NodeReceiver>(config, root, endpoint, [this] { return steady; });
    node->setTimeSource([this] { return now; });
    signet::NodeReceiver::Hooks& hooks = node->hooks();
    hooks.configuration = [](const auto&, const auto&, const auto&) { return true; };
    hooks.network = [](const signet::NodeNetworkBlock&) { return true; };
    hooks.rdmHandler = [](signet::ByteView command, uint16_t) {
      return std::vector<uint8_t>(command.begin(), command.end());
    };
    hooks.tableProvider = [](uint16_t, bool full) {
      return std::vector<signet::RdmUidBytes>(full ? 201 : 1);
    };
    hooks.wipe = [] { return true; };
    hooks.securityEventSender = [](const signet::BuiltPacket& report,
                                   const signet::SecurityEventInfo&) {
      MX_FUZZ_CHECK(report.datagram.size() <= signet::kMaxDatagramSize);
    };
    return node;
  }

  void checkReply(const signet::BuiltPacket& reply, bool secureNode) const {
    MX_FUZZ_CHECK(reply.datagram.size() <= signet::kMaxDatagramSize);
    const std::optional<signet::ParsedPacket> parsed = signet::parsePacket(reply.datagram);
    MX_FUZZ_CHECK(parsed.has_value());
    MX_FUZZ_CHECK(!secureNode || parsed->verify(citizen));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Nodes n;
  const std::vector<uint8_t> datagram(data, data + size);
  const IPv4 source = IPv4::fromOctets(10, 72, 0, 9);
  const IPv4 destination = IPv4::fromOctets(10, 72, 0, 20);
  for (auto* node : {&n.secure, &n.open}) {
    const bool secureNode = node == &n.secure;
    for (const signet::NodePollHandlingResult& r : (*node)->handlePollPackets(
             datagram, n.managerGlobal, n.citizen, source, destination, true))
      n.checkReply(r.packet, secureNode);

    const std::optional<signet::ParsedPacket> packet = signet::parsePacket(datagram);
    if (!packet) continue;
    const std::optional<signet::Topic> topic = signet::parseTopic(packet->uri);
    if (!topic || topic->kind != signet::TopicKind::Manager || !topic->address) continue;
    ConnectionInfo from;
    from.sourceIp = source;
    const signet::DispatchContext context{from, datagram, *packet, *topic};
    const signet::NodeQueryHandlingResult result = (*node)->handleNodeRequest(
        context, n.managerLocal, n.citizen, topic->address->endpoint, source);
    MX_FUZZ_CHECK(result.valid || (!result.firstReply && result.furtherReplies.empty()));
    if (result.firstReply) n.checkReply(*result.firstReply, secureNode);
    for (const signet::BuiltPacket& reply : result.furtherReplies) n.checkReply(reply, secureNode);
    (*node)->acceptNetworkChange(result);
    if ((*node)->pendingNetworkChange() && n.steady % 7 == 0)
      (*node)->revertNetworkChange(1, n.citizen);
    if ((*node)->isWiped()) *node = n.make(secureNode ? 0 : 1);
  }
  n.now += 1000;
  n.steady += 1'000'000;
  return 0;
}
