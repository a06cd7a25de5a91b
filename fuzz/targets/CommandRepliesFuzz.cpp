// Received replies through the command coordinator and the Art-Net completion policies: the
// input is a list of records, each a type byte, a length byte and that many bytes (fewer at
// the end), fed as an ArtPollReply, an ArtIpProgReply with its sender, an RDM response of
// exactly those bytes, an external completion or a tick. Commands wait at the addresses and
// UIDs the replies are likely to carry. Every command must finish at most once, and the
// coordinator must hold no more than it was given.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "ArtIpProgReplyMembers.h"
#include "ArtNetCompletionPolicies.h"
#include "ArtPollReplyMembers.h"
#include "CommandCoordinator.h"
#include "FuzzSupport.h"
#include "RdmDispatchResult.h"
#include "RdmFrame.h"

namespace {

const IPv4 kNodes[] = {IPv4(0), IPv4::fromOctets(10, 0, 0, 1),
                       IPv4::fromOctets(255, 255, 255, 255)};
const RdmUid kUids[] = {RdmUid(0, 0), RdmUid(0x7a70, 1), RdmUid(0xffff, 0xffffffff)};

// Judges RDM responses by reading the parts a runner's policy reads.
class RdmReadingPolicy : public CommandCompletionPolicy {
 public:
  std::optional<CommandCheckResult> onRdmResponse(const RdmResponseDetails& response) override {
    const RdmFrame& frame = *response.packet;
    const std::span<const uint8_t> data = frame.parameterData();
    if (frame.responseType() == rdm::RESPONSE_TYPE_NACK_REASON) {
      return makeFailureCheck("NACK");
    }
    if (frame.commandClass() == rdm::SET_COMMAND_RESPONSE && data.empty()) {
      CommandCheckResult success;
      success.kind = CommandCheckResult::Kind::Success;
      return success;
    }
    return std::nullopt;
  }
};

struct CoordinatorHarness {
  int64_t wall = 0;
  int64_t steady = 1;
  CommandCoordinator coordinator{[this] { return wall; }, [this] { return steady; }};
  std::map<std::string, int> completions;
  int submitted = 0;

  void submit(int variant) {
    Command command;
    command.commandId = "c" + std::to_string(submitted++);
    command.requestId = "r" + std::to_string(variant % 4);
    command.deviceId = "dev";
    command.timeoutMs = variant % 3;
    command.send = [] { return CommandSendResult(); };
    command.targetIp = kNodes[variant % 3];
    if (variant % 2 == 0) command.bindIndex = uint8_t(variant % 5);
    command.targetUid = kUids[variant % 3];
    if (variant % 4 == 1) command.dispatchKey = "key";
    switch (variant % 4) {
      case 0:
        command.completion = std::make_unique<ArtPollCompletion>(
            nlohmann::json("Stage left"), commandTruncationMatcher(),
            [](const ArtPollReplyMembers& reply) { return JsonValue(reply.longName()); },
            uint8_t(variant % 4), "no change", std::nullopt);
        break;
      case 1:
        command.completion = std::make_unique<ArtIpProgCompletion>(
            DevicePropertyType::ipConfig,
            nlohmann::json{{"ip", "10.0.0.1"}, {"subnetMask", "255.0.0.0"}});
        break;
      case 2:
        command.completion = std::make_unique<ArtIpProgCompletion>(DevicePropertyType::ipMode,
                                                                   nlohmann::json{{"dhcp", true}});
        break;
      default:
        command.completion = std::make_unique<RdmReadingPolicy>();
        break;
    }
    const std::string id = command.commandId;
    command.onComplete = [this, id](const CommandCheckResult&) {
      MX_FUZZ_CHECK(++completions[id] == 1);
    };
    (void)coordinator.submit(std::move(command));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CoordinatorHarness harness;
  for (int variant = 0; variant < 8; ++variant) harness.submit(variant);

  mx::fuzz::forEachRecord(data, size, [&](uint8_t type, std::span<const uint8_t> bytes) {
    switch (type % 5) {
      case 0:
        harness.coordinator.onArtPollReply(ArtPollReplyMembers::fromBytes(bytes));
        break;
      case 1: {
        const IPv4 sender = kNodes[type / 5 % 3];
        harness.coordinator.onArtIpProgReply(ArtIpProgReplyMembers::fromBytes(bytes), sender);
        break;
      }
      case 2: {
        // Exactly the bytes received; the rest of the buffer is zero, never stale.
        RdmFrame frame;
        std::copy_n(bytes.begin(), std::min(bytes.size(), frame.bytes.size()), frame.bytes.begin());
        RdmResponseDetails details;
        details.packet = &frame;
        harness.coordinator.onRdmResponse(details);
        break;
      }
      case 3: {
        CommandCheckResult result;
        result.kind = CommandCheckResult::Kind(type / 5 % 5);
        const std::string id = (type & 0x80) ? "r" + std::to_string(type % 4)
                                             : "c" + std::to_string(type % harness.submitted);
        (void)harness.coordinator.completeCommand(id, result);
        break;
      }
      default:
        harness.steady += int64_t(type) * 100'000;
        harness.wall += int64_t(type) * 1'000;
        harness.coordinator.checkTimeouts();
        if (type & 1) harness.submit(type);
        break;
    }
    MX_FUZZ_CHECK(harness.coordinator.activeCount() + harness.coordinator.queuedCount() <=
                  size_t(harness.submitted));
  });
  // Every command has a deadline: sweeps past them finish all, queued ones included, each
  // exactly once.
  for (int sweep = 0; sweep <= harness.submitted; ++sweep) {
    harness.steady += 10'000'000'000;
    harness.coordinator.checkTimeouts();
  }
  MX_FUZZ_CHECK(harness.coordinator.activeCount() == 0);
  MX_FUZZ_CHECK(harness.coordinator.queuedCount() == 0);
  MX_FUZZ_CHECK(harness.coordinator.requestCount() == 0);
  MX_FUZZ_CHECK(harness.completions.size() == size_t(harness.submitted));
  return 0;
}
