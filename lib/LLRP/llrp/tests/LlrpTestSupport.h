#pragma once

// Shared pieces of the LLRP tests: a scheduler that records what handlers send, a counting
// statistics reporter, source connections and datagrams built with the writers.

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CapturedLogLines.h"
#include "ConnectionInfo.h"
#include "IStatisticsReporter.h"
#include "LlrpHandler.h"
#include "LlrpMessage.h"
#include "OVNetworkLinkManagerInterface.h"
#include "RdmFrame.h"
#include "StructuredLogRecords.h"

namespace llrp_test {

using namespace OV::LLRP;

struct SentDatagram {
  std::string to;  // "connection", "request" or "response"
  std::vector<uint8_t> bytes;
};

class RecordingScheduler : public ILlrpScheduler {
 public:
  bool sendToConnection(const ConnectionInfo&, std::span<const uint8_t> bytes) override {
    return record("connection", bytes);
  }
  bool sendToRequestGroup(std::span<const uint8_t> bytes) override {
    return record("request", bytes);
  }
  bool sendToResponseGroup(std::span<const uint8_t> bytes) override {
    return record("response", bytes);
  }
  std::vector<SentDatagram> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  bool record(const char* to, std::span<const uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    sent_.push_back({to, {bytes.begin(), bytes.end()}});
    return !bytes.empty();
  }
  std::mutex mutex_;
  std::vector<SentDatagram> sent_;
};

class CountingReporter : public IStatisticsReporter {
 public:
  void recordPollSent(std::string_view protocol) override {
    add("sent-packet " + std::string(protocol));
  }
  void recordPollReceived(std::string_view protocol) override {
    add("received-packet " + std::string(protocol));
  }
  void recordPacketSent(std::string_view protocol, std::string_view kind) override {
    add("sent-message " + std::string(protocol) + " " + std::string(kind));
  }
  void recordPacketReceived(std::string_view protocol, std::string_view kind) override {
    add("received-message " + std::string(protocol) + " " + std::string(kind));
  }
  void recordTolvexRequest(std::string_view, bool) override {}
  size_t count(const std::string& what) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& entry : entries_) n += entry == what;
    return n;
  }

 private:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

inline ConnectionInfo sourceAt(IPv4 address, OVNetworkLinkInterface* link = nullptr) {
  ConnectionInfo info;
  info.sourceIp = address;
  info.sourcePort = LLRP_PORT;
  info.link = link;
  return info;
}

inline AcnCid cidOf(uint8_t seed) {
  AcnCid cid{};
  for (size_t i = 0; i < cid.size(); ++i) cid[i] = uint8_t(seed + i);
  return cid;
}

inline const AcnCid kManagerCid = cidOf(0x10);
inline const AcnCid kTargetCid = cidOf(0x40);

inline std::vector<uint8_t> probeRequest(const RdmUid& lower, const RdmUid& upper, uint16_t filter,
                                         uint32_t transaction = 7, std::vector<RdmUid> known = {},
                                         const AcnCid& sender = kManagerCid) {
  std::vector<uint8_t> bytes(PROBE_REQUEST_LENGTH + KNOWN_UID_SIZE * known.size());
  writeProbeRequest(bytes, {sender, LLRP_BROADCAST_CID, transaction},
                    {lower, upper, filter, known});
  return bytes;
}

// Addressed to `destination`, the manager whose probe it answers.
inline std::vector<uint8_t> probeReply(const RdmUid& uid, const AcnCid& sender = kTargetCid,
                                       uint8_t componentType = 2, uint32_t transaction = 0,
                                       const AcnCid& destination = kManagerCid) {
  std::vector<uint8_t> bytes(PROBE_REPLY_LENGTH);
  writeProbeReply(bytes, {sender, destination, transaction},
                  {uid, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, componentType});
  return bytes;
}

inline std::vector<uint8_t> rdmCommand(const RdmFrame& frame, const AcnCid& sender = kTargetCid,
                                       uint32_t transaction = 9,
                                       const AcnCid& destination = kManagerCid) {
  std::vector<uint8_t> bytes(RDM_COMMAND_OVERHEAD + frame.validLength() - 1);
  writeRdmCommand(bytes, {sender, destination, transaction},
                  std::span<const uint8_t>(frame.bytes.data() + 1, frame.validLength() - 1));
  return bytes;
}

inline std::string hex(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// One link for an LLRP manager of a test to send and listen on, without becoming the
// process's link manager.
class OneLink : public OVNetworkLinkManagerInterface {
 public:
  explicit OneLink(OVNetworkLinkInterface& link) : link_(&link) {}
  LinkList getNetworkLinks() override { return {link_}; }
  LinkList getAllLinks() override { return {link_}; }
  LinkList getEnabledLinks() override { return {link_}; }
  bool setLinkEnabled(const OVNetworkLinkInterface*, bool) override { return false; }
  bool isLinkEnabled(const OVNetworkLinkInterface*) override { return true; }
  void updateNetworkLinks() override {}

 private:
  OVNetworkLinkInterface* link_;
};

// The structured records whose message text is `text` (any text when empty), parsed.
inline std::vector<nlohmann::json> recordsWith(const mx::test::CapturedLogLines& log,
                                               const std::string& text) {
  return mx::test::structuredRecords(log, text);
}

// A metadata field of a parsed record, or "<none>".
inline std::string field(const nlohmann::json& record, const std::string& key) {
  if (!record.contains("metadata") || !record["metadata"].contains(key)) return "<none>";
  const auto& value = record["metadata"][key];
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace llrp_test
