#pragma once

// Stands in for the controller's RDM gateway in tests: the Art-RDM routes, node links, LLRP
// targets and Sig-Net UIDs are what the test sets, every send and build is recorded, and a
// send it cannot carry is refused as the real gateway refuses it (no LLRP target: an error;
// no Sig-Net node: DeviceError 6 with its error record). Safe to call from several threads.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "IRdmGateway.h"
#include "IRdmPacketBuilder.h"
#include "OVLogging.h"

namespace mx::test {

class FakeRdmGateway : public IRdmGateway, public IRdmPacketBuilder {
 public:
  struct ArtRdmSend {
    IPv4 node;
    OVNetworkLinkInterface* link = nullptr;
    uint8_t net = 0;
    uint8_t address = 0;
    std::vector<uint8_t> rdm;
    std::string requestId;
  };
  struct LlrpSend {
    RdmUid uid;
    std::vector<uint8_t> frame;
    std::string requestId;
  };
  struct SignetSend {
    RdmUid uid;
    std::vector<uint8_t> frame;
    int64_t timeoutMs = 0;
    std::string requestId;
  };
  // One builder call: its name and its arguments after the UID, as numbers.
  struct Build {
    std::string builder;
    RdmUid uid;
    std::vector<int64_t> values;
    friend bool operator==(const Build&, const Build&) = default;
  };

  // A route behind `node` at that Net and Address, advertised by `advertisers` ports.
  static ArtNetTodEntry route(IPv4 node, uint8_t net, uint8_t address, size_t advertisers = 1) {
    ArtNetTodEntry entry;
    entry.gateway = node;
    entry.net = net;
    entry.address = address;
    entry.advertisers.resize(advertisers);
    for (ArtNetTodAdvertiser& advertiser : entry.advertisers) advertiser.key.gateway = node;
    return entry;
  }

  // What the test sets.
  std::map<RdmUid, ArtNetTodEntry> routes;
  std::map<IPv4, OVNetworkLinkInterface*> nodeLinks;
  std::set<RdmUid> llrpTargets;
  std::set<RdmUid> signetUids;
  std::optional<CommandError> artRdmRefusal;  // scheduleArtRdm answers it when set
  std::chrono::steady_clock::time_point plannedTime{std::chrono::seconds(1000)};
  // Runs inside every send before it is answered, with the operation's name ("artRdm",
  // "llrp", "signet"); may throw or write records.
  std::function<void(const std::string&)> duringSend;
  bool refuseBuilds = false;
  // The real gateway answers no route for an entry that no node advertises; false hands
  // such an entry out, as a gateway that does not check would.
  bool hideSilentRoutes = true;

  std::vector<ArtRdmSend> artRdmSends() const { return locked(artRdm_); }
  std::vector<LlrpSend> llrpSends() const { return locked(llrp_); }
  std::vector<SignetSend> signetSends() const { return locked(signet_); }
  std::vector<Build> builds() const { return locked(builds_); }
  size_t routeLookups() const {
    std::lock_guard lock(mutex_);
    return routeLookups_;
  }

  std::optional<RdmDevice> findRdmDevice(const RdmUid&) override { return std::nullopt; }
  std::optional<ArtNetTodEntry> artRdmRoute(const RdmUid& uid) override {
    {
      std::lock_guard lock(mutex_);
      ++routeLookups_;
    }
    const auto it = routes.find(uid);
    if (it == routes.end()) return std::nullopt;
    if (hideSilentRoutes && it->second.advertisers.empty()) return std::nullopt;
    return it->second;
  }
  OVNetworkLinkInterface* nodeLink(IPv4 node) override {
    const auto it = nodeLinks.find(node);
    return it == nodeLinks.end() ? nullptr : it->second;
  }
  RdmSendResult scheduleArtRdm(IPv4 node, OVNetworkLinkInterface* link, uint8_t net,
                               uint8_t address, std::span<const uint8_t> rdm,
                               const std::string& requestId) override {
    if (duringSend) duringSend("artRdm");
    if (artRdmRefusal) return Unexpected(*artRdmRefusal);
    std::lock_guard lock(mutex_);
    artRdm_.push_back({node, link, net, address, {rdm.begin(), rdm.end()}, requestId});
    return std::optional(plannedTime);
  }
  RdmSendResult sendLlrpRdmByUid(const RdmUid& uid, std::span<const uint8_t> frame,
                                 const std::string& requestId) override {
    if (duringSend) duringSend("llrp");
    // No target carries the UID: the real gateway's answer.
    if (!llrpTargets.count(uid)) return Unexpected<CommandError>(LlrpError::DeviceNotFound);
    std::lock_guard lock(mutex_);
    llrp_.push_back({uid, {frame.begin(), frame.end()}, requestId});
    return std::optional(plannedTime);
  }
  RdmSendResult sendSignetRdmByUid(const RdmUid& uid, std::span<const uint8_t> frame,
                                   int64_t timeoutMs, const std::string& requestId) override {
    if (duringSend) duringSend("signet");
    if (!signetUids.count(uid)) {
      OVLOG(4)
          .requestId(requestId)
          .metadata("rdmUid", uid)
          .message("Failed to queue Sig-Net RDM command");
      return Unexpected<CommandError>(DeviceError::ScheduleFailed);
    }
    std::lock_guard lock(mutex_);
    signet_.push_back({uid, {frame.begin(), frame.end()}, timeoutMs, requestId});
    return std::optional<std::chrono::steady_clock::time_point>();
  }

  RdmRequestBytes buildSetIdentify(const RdmUid& uid, bool on) override {
    return built("buildSetIdentify", uid, {on});
  }
  RdmRequestBytes buildSetDeviceLabel(const RdmUid& uid,
                                      const std::array<char, 32>& label) override {
    std::vector<int64_t> characters(label.begin(), label.end());
    return built("buildSetDeviceLabel", uid, characters);
  }
  RdmRequestBytes buildSetDmxStartAddress(const RdmUid& uid, uint16_t address) override {
    return built("buildSetDmxStartAddress", uid, {address});
  }
  RdmRequestBytes buildSetDmxPersonality(const RdmUid& uid, uint8_t personality) override {
    return built("buildSetDmxPersonality", uid, {personality});
  }
  RdmRequestBytes buildGetIdentify(const RdmUid& uid) override {
    return built("buildGetIdentify", uid, {});
  }
  RdmRequestBytes buildGetDeviceLabel(const RdmUid& uid) override {
    return built("buildGetDeviceLabel", uid, {});
  }
  RdmRequestBytes buildGetDmxStartAddress(const RdmUid& uid) override {
    return built("buildGetDmxStartAddress", uid, {});
  }
  RdmRequestBytes buildGetDmxPersonality(const RdmUid& uid) override {
    return built("buildGetDmxPersonality", uid, {});
  }
  RdmRequestBytes buildGetQueuedMessage(const RdmUid& uid, uint8_t statusType) override {
    return built("buildGetQueuedMessage", uid, {statusType});
  }
  RdmRequestBytes buildGetIpv4CurrentAddress(const RdmUid& uid, uint32_t interfaceId) override {
    return built("buildGetIpv4CurrentAddress", uid, {interfaceId});
  }
  RdmRequestBytes buildGetIpv4DhcpMode(const RdmUid& uid, uint32_t interfaceId) override {
    return built("buildGetIpv4DhcpMode", uid, {interfaceId});
  }
  RdmRequestBytes buildResetDevice(const RdmUid& uid, uint8_t kind) override {
    return built("buildResetDevice", uid, {kind});
  }
  RdmRequestBytes buildSetIpv4StaticAddress(const RdmUid& uid, IPv4 address, uint8_t prefixLength,
                                            uint32_t interfaceId) override {
    return built("buildSetIpv4StaticAddress", uid, {address.value(), prefixLength, interfaceId});
  }
  RdmRequestBytes buildSetIpv4DhcpMode(const RdmUid& uid, bool enable,
                                       uint32_t interfaceId) override {
    return built("buildSetIpv4DhcpMode", uid, {enable, interfaceId});
  }
  RdmRequestBytes buildApplyInterfaceConfiguration(const RdmUid& uid,
                                                   uint32_t interfaceId) override {
    return built("buildApplyInterfaceConfiguration", uid, {interfaceId});
  }

 private:
  template <class T>
  std::vector<T> locked(const std::vector<T>& list) const {
    std::lock_guard lock(mutex_);
    return list;
  }
  // A frame that names the builder's call: its number in the build list after a start code.
  RdmRequestBytes built(const char* builder, const RdmUid& uid, std::vector<int64_t> values) {
    std::lock_guard lock(mutex_);
    builds_.push_back({builder, uid, std::move(values)});
    if (refuseBuilds) return std::nullopt;
    return std::vector<uint8_t>{0xCC, uint8_t(builds_.size())};
  }

  mutable std::mutex mutex_;
  std::vector<ArtRdmSend> artRdm_;
  std::vector<LlrpSend> llrp_;
  std::vector<SignetSend> signet_;
  std::vector<Build> builds_;
  size_t routeLookups_ = 0;
};

}  // namespace mx::test
