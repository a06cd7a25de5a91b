// signet::Manager::handleIncomingPacket: node datagrams into a secure and an open manager
// whose tables live across inputs; no table ever holds more than its 256 places.

#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "Manager.h"

namespace {

struct Managers {
  int64_t now = 1'700'000'000'000'000;
  int64_t steady = 1'000'000'000;
  std::vector<signet::KeySet> keySets;
  std::unique_ptr<signet::Manager> secure;
  std::unique_ptr<signet::Manager> open;
  unsigned inputs = 0;

  Managers() {
    // The citizen key the corpus was sealed with: (5 + 7 * i) mod 256.
    std::array<uint8_t, 32> key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(5 + 7 * i);
    signet::KeySet set;
    set.name = "studio";
    set.citizenKey = signet::SecretKey(key);
    keySets.push_back(std::move(set));
    signet::ManagerConfig config;
    config.tuid = {0x7F, 0xF0, 0, 0, 0, 0x99};
    secure = std::make_unique<signet::Manager>(
        config, [this] { return now; }, nullptr, [this] { return steady; });
    config.securityMode = signet::kSecurityModeOpen;
    open = std::make_unique<signet::Manager>(
        config, [this] { return now; }, nullptr, [this] { return steady; });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Managers m;
  ConnectionInfo source;
  source.sourceIp = IPv4::fromOctets(10, 72, 0, uint8_t(1 + m.inputs % 200));
  source.sourcePort = 40001;
  // An exactly sized copy, so a read past the end trips the sanitizer.
  std::vector<uint8_t> datagram(data, data + size);
  for (signet::Manager* manager : {m.secure.get(), m.open.get()}) {
    manager->handleIncomingPacket(source, datagram, m.keySets);
    MX_FUZZ_CHECK(manager->observedDevices().size() <= signet::Manager::kMaxObservedDevices);
    MX_FUZZ_CHECK(manager->todAssemblyCount() <= signet::Manager::kMaxTodAssemblies);
    MX_FUZZ_CHECK(manager->nodeCount() <= signet::NodeTable::kMaxNodes);
  }
  m.now += 1000;
  m.steady += 1'000'000;
  if (++m.inputs % 1000 == 0) {
    m.secure->expireObservedDevices(m.now, signet::kDeviceTimeoutMicros);
    m.secure->expireNodes(signet::kDeviceTimeoutMicros);
  }
  return 0;
}
