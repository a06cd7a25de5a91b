/*
 * Decides from a node's replies whether a change has taken effect. ArtPollCompletion extracts one
 * value from each reply that passes its bind filter, hands it to the matcher and counts the
 * replies that do not match. ArtIpProgCompletion keeps no count: it compares the reported IP
 * settings with the expected members and either succeeds, waits, or fails when the expected value
 * lacks a member it needs.
 */
#include "ArtNetCompletionPolicies.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "ArtIpProgReplyMembers.h"
#include "ArtPollReplyMembers.h"
#include "StringFunctions.h"

namespace {

CommandCheckResult keepWaiting() { return CommandCheckResult{}; }

bool hasMember(const nlohmann::json& value, const char* name) {
  return value.is_object() && value.contains(name);
}

}  // namespace

ArtPollCompletion::ArtPollCompletion(JsonValue expected, CommandMatcher matcher,
                                     Extractor extractor, uint8_t maxPolls,
                                     std::string failureMessage, std::optional<uint8_t> bindFilter)
    : expected_(std::move(expected)),
      matcher_(std::move(matcher)),
      extractor_(std::move(extractor)),
      bindFilter_(bindFilter),
      maxPolls_(maxPolls),
      failureMessage_(std::move(failureMessage)) {}

std::optional<CommandCheckResult> ArtPollCompletion::onArtPollReply(
    const ArtPollReplyMembers& reply) {
  // A reply with another bind index is dropped before it is counted, so it does not use up
  // maxPolls.
  if (bindFilter_ && reply.data[ArtPollReplyMembers::BIND_INDEX] != *bindFilter_) {
    return std::nullopt;
  }
  if (!extractor_) return std::nullopt;
  JsonValue observed = extractor_(reply);
  CommandMatchResult match;
  if (matcher_) match = matcher_(expected_.get(), observed.get());
  if (match.matched) {
    return makeCheck(CommandCheckResult::Kind::Success, std::move(observed), JsonValue(),
                     "Update successful");
  }
  // A partial match ends the command at once, without waiting for a later full one.
  if (match.partial) {
    return makeCheck(CommandCheckResult::Kind::PartialSuccess, std::move(observed), expected_,
                     match.message.empty() ? "Partial success" : match.message);
  }
  // Counted up to the limit only, so that the counter cannot wrap round past it.
  if (polls_ < maxPolls_) ++polls_;
  // With maxPolls 3, the first two replies without a match return nothing and the third fails the
  // command; with 0 the first such reply fails it.
  if (polls_ < maxPolls_) return std::nullopt;
  return makeFailureCheck(failureMessage_);
}

ArtIpProgCompletion::ArtIpProgCompletion(DevicePropertyType property, JsonValue expected)
    : property_(property), expected_(std::move(expected)) {}

std::optional<CommandCheckResult> ArtIpProgCompletion::onArtIpProgReply(
    const ArtIpProgReplyMembers& reply) {
  // Addresses are compared as text, so the expected ones must be written just as ipv4ToString
  // writes them.
  const nlohmann::json observed = {
      {"ip", StringFunctions::ipv4ToString(reply.progIp())},
      {"subnetMask", StringFunctions::ipv4ToString(reply.progSm())},
      {"gateway", StringFunctions::ipv4ToString(reply.progDg())},
      {"dhcp", reply.dhcpEnabled()},
  };
  const nlohmann::json& expected = expected_.get();
  if (property_ == DevicePropertyType::ipConfig) {
    // The const operator[] of nlohmann::json needs the key to exist, so the members are checked
    // before the comparison reads them.
    if (!hasMember(expected, "ip") || !hasMember(expected, "subnetMask")) {
      return makeFailureCheck("Invalid expected IP configuration");
    }
    const bool matches =
        expected["ip"] == observed["ip"] && expected["subnetMask"] == observed["subnetMask"] &&
        (!expected.contains("gateway") || expected["gateway"] == observed["gateway"]);
    if (!matches) return keepWaiting();
    return makeCheck(CommandCheckResult::Kind::Success, observed, JsonValue(),
                     "IP configuration updated");
  }
  if (property_ == DevicePropertyType::ipMode) {
    if (!hasMember(expected, "dhcp"))
      return makeFailureCheck("Invalid expected DHCP configuration");
    if (expected["dhcp"] != observed["dhcp"]) return keepWaiting();
    return makeCheck(CommandCheckResult::Kind::Success, observed, JsonValue(),
                     "DHCP configuration updated");
  }
  // For any other property a reply is no evidence, so this policy leaves the command to its
  // deadline or an outside completion.
  return std::nullopt;
}
