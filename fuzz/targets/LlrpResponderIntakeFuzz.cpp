// A simulated device's LLRP target: each input is one datagram to the receive path. The
// input's own destination CID becomes the target's, so RDM commands get past that check; the
// device's answers stay within the RDM frame and every reply has its n + 71 bytes.

#include <memory>

#include "FuzzSockets.h"
#include "FuzzSupport.h"
#include "LlrpResponderManager.h"
#include "OVSocketManager.h"

namespace {

using namespace OV::LLRP;

class CountingScheduler : public ILlrpScheduler {
 public:
  bool sendToConnection(const ConnectionInfo&, std::span<const uint8_t> bytes) override {
    return check(bytes);
  }
  bool sendToRequestGroup(std::span<const uint8_t> bytes) override { return check(bytes); }
  bool sendToResponseGroup(std::span<const uint8_t> bytes) override { return check(bytes); }

 private:
  static bool check(std::span<const uint8_t> bytes) {
    MX_FUZZ_CHECK(bytes.size() <= LLRP_MAX_RDM_COMMAND_LENGTH + 1);
    if (bytes.size() > OFFSET_RDM_DATA + 2 && LlrpLayer(bytes).vector() == VECTOR_LLRP_RDM_CMD) {
      MX_FUZZ_CHECK(bytes.size() == size_t(bytes[OFFSET_RDM_DATA + 1]) + 71);
    }
    return true;
  }
};

struct LlrpHarness {
  LlrpHarness() {
    manager.targetTable().setLocalIdentity(RdmUid(0x7FF0, 0x10000001), AcnCid{});
    manager.rdmHandler().setLocalResponder(
        [](const RdmFrame& request, size_t length, RdmDispatchResult& result) {
          MX_FUZZ_CHECK(length == request.validLength());
          // Echo the request as its own answer, whatever it holds.
          *result.response = request;
          result.response->bytes[rdm::RDM_OFFSET_COMMAND_CLASS] |= 1;
          appendRdmChecksum(*result.response);
          result.ready = true;
        });
    manager.rdmHandler().setPreHook([](const RdmFrame& request, size_t, RdmDispatchResult&) {
      return request.parameterId() == 0x1000 && request[24] == 0xEE;
    });
  }
  mx::fuzz::SinkFactory factory;
  OVSocketManager sockets{factory, SocketBindingMode::Direct};
  LlrpResponderManager manager{sockets, nullptr};
  CountingScheduler scheduler;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static LlrpHarness harness;
  const std::span<const uint8_t> bytes(data, size);
  if (size >= OFFSET_DESTINATION_CID + 16) {
    LlrpLocalDeviceInfo local = harness.manager.targetTable().copyLocalDevice();
    local.cid = readCid(bytes, OFFSET_DESTINATION_CID);
    harness.manager.targetTable().setLocalDevice(local);
  }
  ConnectionInfo source;
  source.sourceIp = IPv4::fromOctets(10, 0, 0, 9);
  harness.manager.dispatcher().handleBuffer(data, uint16_t(std::min<size_t>(size, 65535)), source,
                                            harness.scheduler);
  return 0;
}
