/*
 * Turns one RDM operation on a device into a short sequence of commands with a single outcome. An
 * operation fills a Builder, which works from a copy of the device's RDM data, attaches a
 * completion policy to each command and remembers the first error. Submitting hands the commands
 * to a RequestChain, which sends the first and lets its completion trigger the next. An error
 * while building means that nothing is sent. Changes other than a reset end with a GET, whose
 * value an extractor converts to JSON for comparison.
 */
#include "RdmCommandRunner.h"

#include <array>
#include <bit>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "CommandRequestId.h"
#include "ICommandCoordinator.h"
#include "IRdmSender.h"
#include "RdmCompletionPolicies.h"
#include "RdmDevice.h"
#include "StringFunctions.h"
#include "UnifiedDevice.h"

namespace {

using nlohmann::json;
using Kind = CommandCheckResult::Kind;
using Completion = IRdmCommandRunner::Completion;

constexpr const char* kTimeoutMessage = "RDM request timed out";
constexpr const char* kMismatchMessage = "Device reports a different value after the change";
constexpr const char* kGatewayNotSet = "Address set; the gateway cannot be set over RDM";
constexpr uint8_t kStatusAdvisory = 0x02;  // E1.20 status type of a queued-message request

// The commands of one request, submitted one after the other. Only the active command holds
// the chain, so nothing is left behind when the coordinator drops it.
class RequestChain : public std::enable_shared_from_this<RequestChain> {
 public:
  // steps must not be empty, since start() takes the front unchecked. The operations ensure it:
  // each adds a command or records an error that stops the submission.
  RequestChain(ICommandCoordinator& coordinator, std::string requestId, std::deque<Command> steps,
               Completion onComplete)
      : coordinator_(coordinator),
        requestId_(std::move(requestId)),
        steps_(std::move(steps)),
        onComplete_(std::move(onComplete)) {}

  // Reports the first submission only; later refusals reach the caller through onComplete. If the
  // first is refused, finish() closes the group without calling onComplete.
  CommandResult start() {
    // Must be read before submitNext() shortens the deque.
    grouped_ = steps_.size() > 1;
    if (grouped_) coordinator_.openRequest(requestId_);
    CommandResult submitted = submitNext();
    if (!submitted) finish(std::nullopt);
    return submitted;
  }

 private:
  CommandResult submitNext() {
    Command command = std::move(steps_.front());
    steps_.pop_front();
    // The captured pointer keeps the chain alive while the command is pending. The command has
    // already left steps_, so chain and callback do not own each other, and the completion sees
    // just the steps still to be sent.
    command.onComplete = [self = shared_from_this()](const CommandCheckResult& result) {
      self->stepCompleted(result);
    };
    return coordinator_.submit(std::move(command));
  }

  // Success alone moves the chain on. Any other result ends it and the remaining steps are never
  // sent: if switching DHCP off is refused, the static address is not attempted.
  void stepCompleted(const CommandCheckResult& result) {
    if (result.kind == Kind::Success && !steps_.empty()) {
      const CommandResult next = submitNext();
      // The submission may already have ended the chain through its callback. Otherwise the
      // refusal becomes the request's failure, because start() reports the first submission alone.
      if (!next && !finished_) {
        finish(makeFailureCheck(std::string(commandErrorMessage(next.error()))));
      }
      return;
    }
    finish(result);
  }

  // Without a result: the request never started, and the caller hears of it from the return.
  void finish(const std::optional<CommandCheckResult>& result) {
    if (finished_) return;
    finished_ = true;
    steps_.clear();
    if (grouped_) coordinator_.closeRequest(requestId_);
    if (result && onComplete_) onComplete_(*result);
  }

  ICommandCoordinator& coordinator_;
  std::string requestId_;
  std::deque<Command> steps_;
  Completion onComplete_;
  bool grouped_ = false;
  bool finished_ = false;
};

std::string deviceIdOf(const ResolvedDevice& device) {
  return device.unifiedDevice != nullptr ? device.unifiedDevice->getId().getUuidString()
                                         : device.deviceId;
}

// Counts the leading one bits and accepts the mask if nothing is left after shifting them out.
// 0xFFFFFF00 has 24 and leaves 0, so the result is 24; 0xFF00FF00 has 8 and leaves 0x00FF0000, so
// there is none.
std::optional<uint8_t> prefixLengthOf(IPv4 mask) {
  const uint32_t bits = mask.value();
  const int ones = std::countl_one(bits);
  // A full mask skips the shift, as shifting 32 bits by 32 is undefined.
  if (ones < 32 && (bits << ones) != 0) return std::nullopt;  // not contiguous
  return uint8_t(ones);
}

// The inverse of prefixLengthOf: 20 gives 0xFFFFF000. Prefix 0 is handled apart because it would
// shift by 32, and larger values from a device are capped at 32.
IPv4 maskOfPrefix(uint8_t prefix) {
  if (prefix == 0) return IPv4();
  if (prefix >= 32) return IPv4(0xFFFFFFFFu);
  return IPv4(~uint32_t(0) << (32 - prefix));
}

// The text ends at the first NUL, so padding after a shorter label does not take part in the
// comparison.
JsonValue labelOf(std::span<const uint8_t> data) {
  std::string text(data.begin(), data.end());
  const size_t end = text.find('\0');
  if (end != std::string::npos) text.resize(end);
  return json(StringFunctions::sanitizeText(text));
}

// Without data the value stays empty, which keeps a reply lacking the byte apart from a reported
// off.
JsonValue flagOf(std::span<const uint8_t> data) {
  return data.empty() ? JsonValue() : JsonValue(json(data[0] != 0));
}

// High byte first: 0x01 0x2C is 300. Shorter data yields no value.
JsonValue startAddressOf(std::span<const uint8_t> data) {
  return data.size() < 2 ? JsonValue() : JsonValue(json(unsigned(data[0] << 8 | data[1])));
}

JsonValue personalityOf(std::span<const uint8_t> data) {
  return data.empty() ? JsonValue() : JsonValue(json(unsigned(data[0])));
}

// IPV4_CURRENT_ADDRESS: interface id, address, prefix length, DHCP status.
JsonValue currentAddressOf(std::span<const uint8_t> data) {
  // Nine bytes reach up to the prefix at index 8; the DHCP status after it is not read and so not
  // required.
  if (data.size() < 9) return JsonValue();
  // Keys and text forms must equal those of the expected value in setIpAndSubnet(), so the
  // reported prefix is turned back into a mask.
  return json{{"ip", StringFunctions::ipv4ToString(IPv4(readRdmUint32(data, 4)))},
              {"subnetMask", StringFunctions::ipv4ToString(maskOfPrefix(data[8]))}};
}

// IPV4_DHCP_MODE: interface id, mode.
JsonValue dhcpModeOf(std::span<const uint8_t> data) {
  if (data.size() < 5) return JsonValue();
  return json{{"dhcp", data[4] != 0}};
}

}  // namespace

// Builds the commands of one operation on the calling thread: its request id, its frames
// with their GET QUEUED_MESSAGE companions, and the first error met.
class RdmCommandRunner::Builder {
 public:
  // The device is kept by reference, so a Builder must not outlive the call it serves. UID,
  // previous values and interface come from one copied snapshot.
  Builder(IRdmSender& sender, const ResolvedDevice& device, DevicePropertyType property,
          const std::optional<std::string>& requestId, std::optional<RdmTransport> transport)
      : sender_(sender),
        device_(device),
        property_(property),
        transport_(transport),
        requestId_(chooseRequestId(requestId)),
        deviceId_(deviceIdOf(device)),
        rdm_(device.copyRdmDevice()) {
    if (!rdm_) error_ = DeviceError::Unsupported;
  }

  const std::optional<RdmDevice>& rdm() const { return rdm_; }
  // The E1.37-2 interface the address operations change: the first the device listed. None
  // (and the operation refused) without one.
  std::optional<E137_2::Interface> interface() {
    std::optional<E137_2::Interface> found;
    if (rdm_ && !rdm_->interfaces.empty()) found = rdm_->interfaces.begin()->second;
    if (!found) fail(DeviceError::Unsupported);
    return found;
  }
  // Callers must first have seen rdm() or interface() return a value.
  const RdmUid& uid() const { return rdm_->uid; }
  bool failed() const { return error_.has_value(); }
  void fail(CommandError error) {
    if (!error_) error_ = error;
  }

  // The null factory makes add() choose RdmAckCompletion, so the ACK decides; expected goes into
  // the command but that policy does not compare it.
  void set(RdmRequestBytes frame, const json& previous, const json& expected) {
    add(std::move(frame), previous, expected, nullptr);
  }
  void get(RdmRequestBytes frame, const json& previous, const json& expected,
           CommandMatcher matcher, RdmGetCompletion::Extractor extractor,
           std::optional<std::string> partialMessage = std::nullopt) {
    // The lambda captures by reference and moves the arguments out, which works because add()
    // calls it at most once and before returning.
    add(std::move(frame), previous, expected,
        [&](RdmRequestKey key, std::optional<RdmRequestKey> queued,
            RdmResponseJudge::QueuedMessageSend send) -> std::unique_ptr<CommandCompletionPolicy> {
          return std::make_unique<RdmGetCompletion>(key, queued, std::move(send), expected,
                                                    std::move(matcher), std::move(extractor),
                                                    kMismatchMessage, std::move(partialMessage));
        });
  }

  // The SET, then the GET that reads the value back.
  void setAndVerify(RdmRequestBytes setFrame, RdmRequestBytes getFrame, const json& previous,
                    const json& expected, CommandMatcher matcher,
                    RdmGetCompletion::Extractor extractor) {
    set(std::move(setFrame), previous, expected);
    get(std::move(getFrame), previous, expected, std::move(matcher), std::move(extractor));
  }

  // Usable once per Builder, as the steps are moved away. A recorded error comes back as the
  // return value, and onComplete is not called.
  CommandResult submit(ICommandCoordinator& coordinator, Completion onComplete) {
    if (error_) return Unexpected(*error_);
    auto chain = std::make_shared<RequestChain>(coordinator, requestId_, std::move(steps_),
                                                std::move(onComplete));
    return chain->start();
  }

 private:
  using GetPolicy = std::function<std::unique_ptr<CommandCompletionPolicy>(
      RdmRequestKey, std::optional<RdmRequestKey>, RdmResponseJudge::QueuedMessageSend)>;

  // After the first error further frames are skipped, and submit() then refuses the whole
  // operation, so a chain never starts with a step missing.
  void add(RdmRequestBytes frame, const json& previous, const json& expected,
           const GetPolicy& getPolicy) {
    if (error_) return;
    if (!frame) return fail(RdmError::BuildFailed);
    // Read now, because the frame's bytes are moved into buildCommand() below.
    const std::optional<RdmRequestKey> key = RdmRequestKey::fromRequest(*frame);
    if (!key) return fail(RdmError::BuildFailed);
    RdmRequestBytes queuedFrame = sender_.buildGetQueuedMessage(rdm_->uid, kStatusAdvisory);
    std::optional<RdmRequestKey> queuedKey;
    RdmResponseJudge::QueuedMessageSend sendQueued;
    // Failing to build the poll does not fail the operation: the command still goes out, and the
    // missing poll matters only if the device answers ACK_TIMER.
    if (queuedFrame) queuedKey = RdmRequestKey::fromRequest(*queuedFrame);
    if (queuedKey) {
      // Runs after the Builder is gone, hence its own id, bytes and property; the sender is held
      // by reference and must outlive the command. The transport is supplied when the poll is
      // sent.
      sendQueued = [&sender = sender_, deviceId = deviceId_, bytes = std::move(*queuedFrame),
                    property = property_](RdmTransport transport) {
        return sender.sendRdmPacket(deviceId, bytes, property, transport, kCommandTimeoutMs).sent;
      };
    }
    std::unique_ptr<CommandCompletionPolicy> policy =
        getPolicy ? getPolicy(*key, queuedKey, std::move(sendQueued))
                  : std::make_unique<RdmAckCompletion>(*key, queuedKey, std::move(sendQueued));
    Expected<Command, CommandError> command = sender_.buildCommand(
        device_, property_, std::move(*frame), kCommandTimeoutMs, previous, expected, false, {}, {},
        std::move(policy), transport_, requestId_, kTimeoutMessage);
    if (!command) return fail(command.error());
    steps_.push_back(std::move(command).value());
  }

  IRdmSender& sender_;
  const ResolvedDevice& device_;
  DevicePropertyType property_;
  std::optional<RdmTransport> transport_;
  std::string requestId_;
  std::string deviceId_;
  std::optional<RdmDevice> rdm_;
  std::optional<CommandError> error_;
  std::deque<Command> steps_;
};

RdmCommandRunner::RdmCommandRunner(IRdmGateway& gateway, IRdmSender& sender,
                                   ICommandCoordinator& coordinator)
    : gateway_(gateway), sender_(sender), coordinator_(coordinator) {}

CommandResult RdmCommandRunner::identify(const ResolvedDevice& device, uint8_t state,
                                         const std::optional<std::string>& requestId,
                                         Completion onComplete,
                                         std::optional<RdmTransport> transport) {
  Builder build(sender_, device, DevicePropertyType::identify, requestId, transport);
  if (build.rdm()) {
    // Reduced to a bool to match what flagOf returns: state 5 is sent as on and expected back as
    // true.
    const bool on = state != 0;
    const json previous = build.rdm()->identify != 0;
    build.setAndVerify(sender_.buildSetIdentify(build.uid(), on),
                       sender_.buildGetIdentify(build.uid()), previous, on, commandExactMatcher(),
                       flagOf);
  }
  return build.submit(coordinator_, std::move(onComplete));
}

// Of a 40-byte label the first 32 bytes are sent, while the expected value keeps the full text.
// That is why the truncation matcher, not the exact one, judges the read-back.
CommandResult RdmCommandRunner::setDeviceLabel(const ResolvedDevice& device,
                                               const std::string& label,
                                               const std::optional<std::string>& requestId) {
  Builder build(sender_, device, DevicePropertyType::rdmDeviceLabel, requestId, std::nullopt);
  if (build.rdm()) {
    std::array<char, 32> characters{};
    for (size_t i = 0; i < label.size() && i < characters.size(); ++i) characters[i] = label[i];
    const json previous = build.rdm()->deviceLabelText();
    build.setAndVerify(sender_.buildSetDeviceLabel(build.uid(), characters),
                       sender_.buildGetDeviceLabel(build.uid()), previous, label,
                       commandTruncationMatcher(), labelOf);
  }
  return build.submit(coordinator_, nullptr);
}

CommandResult RdmCommandRunner::setDmxStartAddress(const ResolvedDevice& device, uint16_t address) {
  Builder build(sender_, device, DevicePropertyType::dmxAddress, std::nullopt, std::nullopt);
  if (build.rdm()) {
    const json previous = build.rdm()->dmxStartAddress;
    build.setAndVerify(sender_.buildSetDmxStartAddress(build.uid(), address),
                       sender_.buildGetDmxStartAddress(build.uid()), previous, address,
                       commandExactMatcher(), startAddressOf);
  }
  return build.submit(coordinator_, nullptr);
}

CommandResult RdmCommandRunner::setDmxPersonality(const ResolvedDevice& device,
                                                  uint8_t personality) {
  Builder build(sender_, device, DevicePropertyType::dmxPersonality, std::nullopt, std::nullopt);
  if (build.rdm()) {
    const json previous = build.rdm()->currentPersonality;
    build.setAndVerify(sender_.buildSetDmxPersonality(build.uid(), personality),
                       sender_.buildGetDmxPersonality(build.uid()), previous, personality,
                       commandExactMatcher(), personalityOf);
  }
  return build.submit(coordinator_, nullptr);
}

CommandResult RdmCommandRunner::resetDevice(const ResolvedDevice& device, uint8_t kind,
                                            const std::optional<std::string>& requestId) {
  Builder build(sender_, device, DevicePropertyType::rdmResetDevice, requestId, std::nullopt);
  // No GET follows, so the ACK ends the operation; as a single step it also runs without an open
  // request group.
  if (build.rdm()) build.set(sender_.buildResetDevice(build.uid(), kind), nullptr, kind);
  return build.submit(coordinator_, nullptr);
}

CommandResult RdmCommandRunner::setIpAndSubnet(const ResolvedDevice& device, IPv4 address,
                                               IPv4 mask, std::optional<RdmTransport> transport,
                                               bool gatewayGiven,
                                               const std::optional<std::string>& requestId,
                                               Completion onComplete) {
  const std::optional<uint8_t> prefix = prefixLengthOf(mask);
  // Tests for a missing prefix, not for zero: mask 0xFF00FF00 is refused here, while a zero mask
  // gives prefix 0 and passes.
  if (!prefix || address.value() == 0) {
    return Unexpected<CommandError>(DeviceError::InvalidParameter);
  }
  Builder build(sender_, device, DevicePropertyType::ipConfig, requestId, transport);
  if (const std::optional<E137_2::Interface> interface = build.interface()) {
    const uint32_t id = interface->interfaceId;
    const json previous = {
        {"ip", StringFunctions::ipv4ToString(IPv4(interface->ipv4Address))},
        {"subnetMask", StringFunctions::ipv4ToString(maskOfPrefix(interface->prefixLength))}};
    const json expected = {{"ip", StringFunctions::ipv4ToString(address)},
                           {"subnetMask", StringFunctions::ipv4ToString(mask)}};
    // A static address does not take effect while the interface runs DHCP.
    if (interface->dhcp != 0) {
      // Goes first, so that a refusal stops the chain before the address is sent.
      build.set(sender_.buildSetIpv4DhcpMode(build.uid(), false, id), previous, expected);
    }
    build.set(sender_.buildSetIpv4StaticAddress(build.uid(), address, *prefix, id), previous,
              expected);
    // Comes after the settings it puts into effect and before the read-back, which is meant to see
    // the new address.
    build.set(sender_.buildApplyInterfaceConfiguration(build.uid(), id), previous, expected);
    // The one step here that compares values. With a gateway given, even a match ends as partial
    // success, because only address and mask were sent.
    build.get(sender_.buildGetIpv4CurrentAddress(build.uid(), id), previous, expected,
              commandExactMatcher(), currentAddressOf,
              gatewayGiven ? std::optional<std::string>(kGatewayNotSet) : std::nullopt);
  }
  return build.submit(coordinator_, std::move(onComplete));
}

CommandResult RdmCommandRunner::setDhcp(const ResolvedDevice& device,
                                        std::optional<RdmTransport> transport,
                                        const std::optional<std::string>& requestId,
                                        Completion onComplete) {
  Builder build(sender_, device, DevicePropertyType::ipMode, requestId, transport);
  if (const std::optional<E137_2::Interface> interface = build.interface()) {
    const uint32_t id = interface->interfaceId;
    const json previous = {{"dhcp", interface->dhcp != 0}};
    const json expected = {{"dhcp", true}};
    build.set(sender_.buildSetIpv4DhcpMode(build.uid(), true, id), previous, expected);
    build.set(sender_.buildApplyInterfaceConfiguration(build.uid(), id), previous, expected);
    // Reads the mode back, not an address, since a DHCP lease may take time to arrive.
    build.get(sender_.buildGetIpv4DhcpMode(build.uid(), id), previous, expected,
              commandExactMatcher(), dhcpModeOf);
  }
  return build.submit(coordinator_, std::move(onComplete));
}
