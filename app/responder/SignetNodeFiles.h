#pragma once

// The files a responder's Sig-Net node keeps across restarts: the session state file
// (session id, change count, labels, endpoint and network settings), the removal of plain-text
// keys from the configuration file once they are sealed, and the node wipe.
//
// Every file is replaced by one rename of a flushed staging file. When that rename fails the
// call reports false and leaves both the previous file and the staging file, so the
// configuration and the session id are never lost.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "NodeRecords.h"

struct SignetNodeState {
  uint32_t sessionId = 0;  // never 0 in a written file
  uint16_t changeCount = 0;
  std::string deviceLabel;        // at most 64 bytes
  uint8_t multicastOverride = 0;  // must be 0
  uint16_t endpointUniverse = 0;  // at most 63999
  std::string endpointLabel;      // at most 64 bytes
  uint8_t endpointDirection = 1;  // at most 7
  uint8_t rdmConfig = 3;          // at most 3
  bool networkPresent = false;
  uint8_t ipv4Mode = 0;      // at most 1
  uint32_t ipv4Address = 0;  // host order, first octet high
  uint32_t ipv4Netmask = 0;
  uint32_t ipv4Gateway = 0;
};

// The next session id (the stored one plus 1; 1 without a file), written back before it is
// returned; other keys of a JSON file stay. Nothing when the file cannot be read or written or
// the stored id is 4294967295.
std::optional<uint32_t> advanceSignetSessionId(const std::filesystem::path& path);
std::optional<SignetNodeState> loadSignetNodeState(const std::filesystem::path& path);
// False, writing nothing, when the state breaks a limit.
bool saveSignetNodeState(const std::filesystem::path& path, const SignetNodeState& state);

// The state a node holds after a manager changed its configuration, as the file keeps it.
SignetNodeState signetNodeStateOf(const signet::NodeConfig& config,
                                  const signet::NodeRootData& root,
                                  const signet::NodeEndpointData& endpoint);
// The session roll-over: the next id is persisted first, and taken only when it is the one the
// node asked for.
bool persistSignetSessionRollover(const std::filesystem::path& path, uint32_t requested);

// Strips "k0_hex", "root_key_hex" and the four role keys from "device"."signet" of the
// configuration file. A configuration that does not come from a file (no such file) has
// nothing to strip: true.
bool removePlaintextSignetKeysFromFile(const std::filesystem::path& configPath);

// The node wipe: keys stripped from the configuration, the session file set to offboarded
// with session id and change count 0, the key file and master key erased.
bool wipeSignetNodeState(const std::filesystem::path& configPath,
                         const std::filesystem::path& sessionPath,
                         const std::filesystem::path& credentialFolder);
