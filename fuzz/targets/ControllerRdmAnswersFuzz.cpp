// RDM bytes from the network into a whole controller: through its ArtRdm intake hook (as the
// RdmPacket field, from the routing node or another sender) and straight into its RDM
// dispatcher on every transport, so that the answer listener feeds the pollers. The first
// input byte picks the path. Nothing may read past the bytes received; the sensor history
// stays bounded.

#include <algorithm>
#include <cstdint>
#include <memory>

#include "FuzzSockets.h"
#include "FuzzSupport.h"
#include "OVController.h"
#include "OVLogging.h"

namespace {

class FixedTime : public OVSystemTimeInterface {
 public:
  int64_t nowMicros() const override { return 1'700'000'000'000'000; }
};

std::unique_ptr<tolvex::IHttpClient> noClients() { return nullptr; }

struct RdmAnswersHarness {
  FixedTime time;
  mx::fuzz::SinkFactory factory;
  std::unique_ptr<OVController> controller;

  RdmAnswersHarness() {
    OVControllerPlatform platform;
    platform.timeInterface = &time;
    platform.udpFactory = &factory;
    platform.socketMode = 1;
    platform.tolvexHttpClientFactory = noClients;
    platform.monotonic = [] { return int64_t(5'000'000'000); };
    controller = std::make_unique<OVController>(platform);
    // Pollers for the source UIDs the seeds use.
    controller->pollManager().ensurePoller(RdmUid(0x7A70, 1), true, true, true);
    controller->pollManager().ensurePoller(RdmUid(0x4D43, 0x00ABCDEF), true, true, true);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static RdmAnswersHarness h;
  const uint8_t mode = data[0];
  const std::span<const uint8_t> rdm(data + 1, size - 1);
  if (mode & 0x80) {
    // The bytes received exactly, in a buffer of their own size.
    const std::vector<uint8_t> copy(rdm.begin(), rdm.end());
    h.controller->artNet().deviceInfoManager().rdmCommandReceived(
        copy, IPv4::fromOctets(10, 0, 0, 5 + (mode & 1)), ArtNetUniverseAddress{uint16_t(mode)},
        nullptr);
  } else {
    RdmFrame frame;
    std::copy_n(rdm.begin(), std::min(rdm.size(), RdmFrame::size()), frame.bytes.begin());
    RdmDispatchResult result;
    h.controller->rdm().dispatcher().handleMembers(frame, result, RdmTransport(mode % 3));
  }
  for (uint8_t sensor = 0; sensor < 4; ++sensor) {
    MX_FUZZ_CHECK(h.controller->pollManager().sensorHistory(RdmUid(0x7A70, 1), sensor).size() <=
                  OVPollManager::kMaxSensorSamples);
  }
  return 0;
}
