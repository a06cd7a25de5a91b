// Received RDM responses through the RDM runner's completion policies: the input is a list of
// records, each a type byte, a length byte and that many bytes (fewer at the end), fed as a
// response of exactly those bytes or as a tick. The policies wait for a SET and a GET to the
// UID the seeds carry; a verdict, once final, is the last one asked for.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>

#include "FuzzSupport.h"
#include "RdmCompletionPolicies.h"
#include "RdmDispatchResult.h"
#include "RdmFrame.h"

namespace {

RdmRequestKey requestKey(uint8_t commandClass, uint8_t transaction) {
  return RdmRequestKey{RdmUid(0x7a70, 1), 0x00F0, commandClass, transaction};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int queuedSends = 0;
  const auto sendQueued = [&](RdmTransport) { return ++queuedSends % 3 != 0; };
  RdmAckCompletion ack(requestKey(rdm::SET_COMMAND, 1), requestKey(rdm::GET_COMMAND, 2),
                       sendQueued);
  RdmGetCompletion get(
      requestKey(rdm::GET_COMMAND, 3), requestKey(rdm::GET_COMMAND, 4), sendQueued,
      nlohmann::json(42), commandExactMatcher(),
      [](std::span<const uint8_t> bytes) {
        return bytes.size() < 2 ? JsonValue() : JsonValue(nlohmann::json(bytes[0] << 8 | bytes[1]));
      },
      "mismatch");
  bool ackDone = false, getDone = false;
  int64_t wall = 0;

  mx::fuzz::forEachRecord(data, size, [&](uint8_t type, std::span<const uint8_t> bytes) {
    std::optional<CommandCheckResult> a, g;
    if (type % 2 == 0) {
      RdmFrame frame;
      std::copy_n(bytes.begin(), std::min(bytes.size(), frame.bytes.size()), frame.bytes.begin());
      RdmResponseDetails details;
      details.packet = &frame;
      details.nackReason = uint16_t(type);
      if (!ackDone) a = ack.onRdmResponse(details);
      if (!getDone) g = get.onRdmResponse(details);
    } else {
      wall += int64_t(type) * 100'000;
      if (!ackDone) a = ack.onTick(wall);
      if (!getDone) g = get.onTick(wall);
    }
    if (a && a->isFinal()) ackDone = true;
    if (g && g->isFinal()) {
      getDone = true;
      MX_FUZZ_CHECK(g->kind != CommandCheckResult::Kind::Timeout);
    }
  });
  return 0;
}
