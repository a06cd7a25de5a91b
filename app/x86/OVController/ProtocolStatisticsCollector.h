#pragma once

// Counts the protocol traffic of the controller's engines and once a minute writes the counts
// as one `controller.statistics` record, then counts from zero again.
//
// The counters are atomics: engines count from any thread without a lock. `tick` runs on the
// tick thread; each counter is read and zeroed in one exchange while the record is written,
// so a count that arrives during the record shows in the next one.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "IStatisticsReporter.h"

class OVSystemTimeInterface;
class UnifiedDeviceManager;

class ProtocolStatisticsCollector : public IStatisticsReporter {
 public:
  static constexpr int64_t kLogPeriodUs = 60'000'000;

  // The logged counters, in record order.
  enum Counter : size_t {
    ArtNetPollSent,
    ArtNetPollRecv,
    ArtNetTodSent,
    ArtNetTodRecv,
    ArtNetRdmSent,
    ArtNetRdmRecv,
    LlrpProbeSent,
    LlrpProbeRecv,
    LlrpRdmSent,
    LlrpRdmRecv,
    RdmDiscSent,
    RdmDiscRecv,
    RdmGetSetSent,
    RdmGetSetRecv,
    TolvexIndexReq,
    TolvexIndexOk,
    TolvexIndexFail,
    TolvexSettingsReq,
    TolvexSettingsOk,
    TolvexSettingsFail,
    TolvexStatusReq,
    TolvexStatusOk,
    TolvexStatusFail,
    CounterCount,
  };
  static const std::array<const char*, CounterCount> kFieldNames;

  // `devices` may be null: nothing is printed after a record.
  ProtocolStatisticsCollector(const OVSystemTimeInterface& clock, UnifiedDeviceManager* devices);

  void recordPollSent(std::string_view protocol) override;
  void recordPollReceived(std::string_view protocol) override;
  void recordPacketSent(std::string_view protocol, std::string_view kind) override;
  void recordPacketReceived(std::string_view protocol, std::string_view kind) override;
  void recordTolvexRequest(std::string_view resource, bool success) override;

  // Called after every record, on the tick thread while it holds the controller mutex: the
  // callback must take no lock of the device view.
  void setOnStatisticsLogged(std::function<void()> callback);

  // Writes the record once `nextLogTime` is reached.
  void tick();
  // Writes the record and zeroes what it reported.
  void logStatistics();
  void reset();

  int32_t count(Counter counter) const { return counters_[counter].load(); }
  int64_t nextLogTime() const { return nextLogTime_; }

 private:
  void add(Counter counter) { counters_[counter].fetch_add(1, std::memory_order_relaxed); }

  const OVSystemTimeInterface& clock_;
  UnifiedDeviceManager* devices_;
  std::function<void()> onStatisticsLogged_;
  int64_t nextLogTime_;
  std::array<std::atomic<int32_t>, CounterCount> counters_{};
};
