#pragma once

// The completion policies of Art-Net commands: a change to a node is judged by what the node
// reports afterwards, in its ArtPollReplies or its ArtIpProgReply, not by an acknowledgement.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "CommandCompletionPolicy.h"
#include "CommandMatcher.h"
#include "DevicePropertyType.h"
#include "JsonValue.h"

// Reads one value out of every ArtPollReply of the node and compares it with the expected
// value; gives up after `maxPolls` replies that do not show it. Replies are counted as they
// come, not per poll cycle.
class ArtPollCompletion : public CommandCompletionPolicy {
 public:
  using Extractor = std::function<JsonValue(const ArtPollReplyMembers&)>;

  // An empty matcher matches nothing; an empty extractor makes every reply not count.
  ArtPollCompletion(JsonValue expected, CommandMatcher matcher, Extractor extractor,
                    uint8_t maxPolls, std::string failureMessage,
                    std::optional<uint8_t> bindFilter);

  std::optional<CommandCheckResult> onArtPollReply(const ArtPollReplyMembers& reply) override;

 private:
  JsonValue expected_;
  CommandMatcher matcher_;
  Extractor extractor_;
  std::optional<uint8_t> bindFilter_;
  uint8_t maxPolls_;
  uint8_t polls_ = 0;
  std::string failureMessage_;
};

// Compares each ArtIpProgReply of the node with the expected IP configuration (ipConfig:
// {"ip", "subnetMask", optional "gateway"}) or DHCP state (ipMode: {"dhcp"}). A reply with
// the old configuration keeps the command waiting; the deadline ends a silent node's.
class ArtIpProgCompletion : public CommandCompletionPolicy {
 public:
  ArtIpProgCompletion(DevicePropertyType property, JsonValue expected);

  std::optional<CommandCheckResult> onArtIpProgReply(const ArtIpProgReplyMembers& reply) override;

 private:
  DevicePropertyType property_;
  JsonValue expected_;
};
