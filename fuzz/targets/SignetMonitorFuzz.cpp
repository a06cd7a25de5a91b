// signet_monitor::Service: datagrams through the dispatcher into an open and a secure monitor
// with four subscribed universes, whose tables live across inputs; every merged frame stays
// within 512 slots.

#include <array>
#include <memory>
#include <vector>

#include "Dispatcher.h"
#include "FuzzSupport.h"
#include "OVUdpSocket.h"
#include "ObservedUniverseRegistry.h"
#include "SignetMonitorService.h"
#include "UniverseInput.h"
#include "UniverseManager.h"

namespace {

// Delivers what the fuzzer gives; sends and joins go nowhere.
class FuzzSocket : public OVUdpSocket {
 public:
  void open(uint16_t) override {}
  void close() override {}
  bool sendPacket(IPv4, uint16_t, std::span<const uint8_t>, OVNetworkLinkInterface*) override {
    return true;
  }
  void subscribeMulticast(IPv4, OVNetworkLinkInterface*) override {}
  void unsubscribeMulticast(IPv4, OVNetworkLinkInterface*) override {}
  void arrive(ConnectionInfo& source, std::span<const uint8_t> datagram) {
    deliver(source, datagram);
  }
};

struct Monitors {
  int64_t steady = 1'000'000'000;
  UniverseManager graph{[] { return int64_t(0); }};
  FuzzSocket socket;
  std::shared_ptr<signet::Dispatcher> dispatcher = std::make_shared<signet::Dispatcher>(socket);
  ObservedUniverseRegistry registry{[this] { return steady; }};
  signet_monitor::Service open{dispatcher, {&registry, [this] { return steady; }}};
  signet_monitor::Service secure{dispatcher, {&registry, [this] { return steady; }}};
  std::array<UniverseInput, 8> inputs;
  unsigned count = 0;

  Monitors() {
    // The keys the corpus was sealed with: (seed + 7 * i) mod 256, seed 1 for senders and 2
    // for citizens.
    auto key = [](uint8_t seed) {
      std::array<uint8_t, 32> bytes{};
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(seed + 7 * i);
      std::vector<signet::SecretKey> keys;
      keys.emplace_back(signet::Bytes32View(bytes));
      return keys;
    };
    const std::vector<std::string> scopes{"local"};
    open.configure({}, {}, scopes, true);
    secure.configure(key(1), key(2), scopes, false);
    for (uint16_t u = 1; u <= 4; ++u) {
      open.subscribeLevels(u, inputs[u - 1]);
      secure.subscribeLevels(u, inputs[u + 3]);
    }
    open.subscribePreview(5, inputs[0]);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Monitors m;
  ConnectionInfo source;
  source.sourceIp = IPv4::fromOctets(10, 72, 0, uint8_t(1 + m.count % 200));
  source.sourcePort = 5683;
  // An exactly sized copy, so a read past the end trips the sanitizer.
  std::vector<uint8_t> datagram(data, data + size);
  m.socket.arrive(source, datagram);
  for (const UniverseInput& input : m.inputs) MX_FUZZ_CHECK(input.frameSnapshot().length <= 512);
  m.steady += 1'000'000;
  if (++m.count % 500 == 0) {
    m.open.expire(m.steady);
    m.secure.expire(m.steady);
  }
  return 0;
}
