#pragma once

// The RDM protocol engine of one process (the controller's, or one simulated responder's):
// dispatcher and responder entry over its own device table, the request writers with their
// transaction counter, expiry, and the engine face the unified device model sees.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

#include "IRdmStatisticsReporter.h"
#include "IUnifiedDeviceProtocolManager.h"
#include "OVConfig.h"
#include "RdmManager.h"

class RdmControllerManager : public IUnifiedDeviceProtocolManager, public RdmEngine {
 public:
  RdmControllerManager(RdmDeviceInfoManager& devices, OVSystemTimeInterface& clock,
                       const OVConfig& config = OVConfig::instance());
  ~RdmControllerManager() override;

  // The RDM engine of the most recently constructed manager, or null. Kept for code that
  // has no engine of its own; receive paths are given their engine instead.
  static RdmEngine* processWideManager();

  int protocolIndex() const override { return IProtocolManager::RdmIndex; }
  std::string name() const override { return "RDM"; }
  // Unless passive: the table's expiry pass.
  void removeTimeoutedDevices(int64_t now) override;
  void setMode(ProtocolMode mode) override { mode_.store(mode); }
  ProtocolMode getMode() const override { return mode_.load(); }
  void clearDevices() override;
  std::vector<DeviceLink> getDeviceLinks() const override { return {}; }

  // A request from the local device (or `source`) with the next transaction number, checksum
  // included. Empty, and nothing counted, when queries are off, the mode is disabled, the
  // data exceeds 231 bytes or the buffer holds fewer than data + 26 bytes.
  std::span<uint8_t> writeRequest(const RdmUid& destination, std::span<uint8_t> buffer,
                                  uint8_t commandClass, uint16_t pid, std::span<const uint8_t> data,
                                  std::optional<RdmUid> source = std::nullopt,
                                  uint16_t subDevice = 0);
  // GET QUEUED_MESSAGE with the status type: 27 bytes.
  std::span<uint8_t> writeQueuedMessageRequest(const RdmUid& destination, std::span<uint8_t> buffer,
                                               uint8_t statusType,
                                               std::optional<RdmUid> source = std::nullopt,
                                               uint16_t subDevice = 0);

  // The controller's protocol counters: every request written counts as sent, every answer
  // dispatched as received. Null stops the counting.
  void setStatisticsReporter(IRdmStatisticsReporter* statistics) { statistics_.store(statistics); }

  bool queriesEnabled() const { return queriesEnabled_.load(); }
  void setQueriesEnabled(bool enabled) { queriesEnabled_.store(enabled); }
  uint8_t transactionNumber() const { return transactionNumber_.load(); }

 private:
  bool writersAllowed() const;

  std::atomic<uint8_t> transactionNumber_{0};
  std::atomic<ProtocolMode> mode_{ProtocolMode::Active};
  RdmDeviceInfoManager* table_;
  std::atomic<bool> queriesEnabled_{true};
  std::atomic<IRdmStatisticsReporter*> statistics_{nullptr};
};
