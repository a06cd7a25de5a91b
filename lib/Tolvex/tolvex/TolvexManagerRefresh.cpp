// The refresh half of TolvexManager: which page of which node is read when, and what the
// completions of those reads store.

#include <array>
#include <limits>
#include <sstream>

#include "OVLogging.h"
#include "TolvexDeviceType.h"
#include "TolvexManager.h"

namespace tolvex {

namespace {

constexpr const char* kPollEvent = "protocol.tolvex.poll";
constexpr int64_t kNanosPerSecond = 1'000'000'000;

using E = TolvexEndpoint;

// Endpoints newly asked for get their first read from this pass, before the regular one.
constexpr std::array<E, 9> kPendingOrder = {E::CueStatus, E::Identify, E::IpConfig,
                                            E::Settings,  E::DmxPorts, E::CueSettings,
                                            E::Cues,      E::Presets,  E::UserPresets};

// Index first, then identify, then the rest in value order.
constexpr std::array<E, kTolvexEndpointCount> kRegularOrder = {E::Index,
                                                               E::Identify,
                                                               E::IpConfig,
                                                               E::Settings,
                                                               E::DmxPorts,
                                                               E::DmxInputs,
                                                               E::DmxMerge,
                                                               E::NetworkPorts,
                                                               E::NetworkPortStatus,
                                                               E::NetworkQoS,
                                                               E::NetworkVlans,
                                                               E::NetworkIgmp,
                                                               E::NetworkIgmpGroups,
                                                               E::NetworkDefaultIgmp,
                                                               E::Cues,
                                                               E::CueSettings,
                                                               E::CueStatus,
                                                               E::Presets,
                                                               E::UserPresets,
                                                               E::RemoteInputs,
                                                               E::RemoteInputSettings,
                                                               E::EmergencyCue,
                                                               E::OutputPorts};

// The statistics kind of a read started by the regular pass.
const char* regularKind(TolvexEndpoint endpoint) {
  // Only index, settings and identify have a kind of their own here; the other endpoints share
  // "other". refreshPending does not ask this function and passes "other" itself, so an identify
  // read it starts is counted as "other".
  switch (endpoint) {
    case E::Index:
      return "index";
    case E::Settings:
      return "settings";
    case E::Identify:
      return "identify";
    default:
      return "other";
  }
}

// Converts without overflow. Zero or a negative interval gives 0, which makes an endpoint due at
// every check; more than 9223372036 seconds gives the largest int64_t.
int64_t intervalNanos(int64_t seconds) {
  if (seconds <= 0) return 0;
  if (seconds > std::numeric_limits<int64_t>::max() / kNanosPerSecond) {
    return std::numeric_limits<int64_t>::max();
  }
  return seconds * kNanosPerSecond;
}

// Looks up with find, so that asking does not add an entry. That matters for activeDemand_, where
// the mere presence of an address makes refreshDevices pass over the node's pending and normal
// demand.
template <class Map, class Key>
bool holds(const Map& map, const std::string& ip, const Key& key) {
  auto entry = map.find(ip);
  return entry != map.end() && entry->second.count(key) != 0;
}

}  // namespace

// The table is filled once: later calls return at the flag and keep whatever intervals are set by
// then, while entries put in before the first load are cleared.
void TolvexManager::loadRefreshIntervals() {
  Lock guard(mutex_);
  if (intervalsLoaded) return;
  refreshIntervals.clear();
  std::ostringstream text;
  text << "Tolvex refresh intervals: ";
  for (TolvexEndpoint endpoint : allTolvexEndpoints()) {
    refreshIntervals[endpoint] = kDefaultRefreshIntervalS;
    // The comma is left out for Index alone, so the text comes out right only while
    // allTolvexEndpoints() lists Index first.
    if (endpoint != E::Index) text << ", ";
    text << endpointName(endpoint) << ": " << kDefaultRefreshIntervalS;
  }
  OVLOG(1).event(kPollEvent).message(text.str());
  intervalsLoaded = true;
}

int64_t TolvexManager::intervalOf(TolvexEndpoint endpoint) const {
  // An endpoint missing from the table is read at the default interval, never at every pass.
  auto entry = refreshIntervals.find(endpoint);
  return entry != refreshIntervals.end() ? entry->second : kDefaultRefreshIntervalS;
}

// One polling pass. It starts at most one endpoint per device: refreshPending is tried first,
// refreshRegular follows when that starts nothing, and both stop after their first read. The lock
// is held throughout, and reads that complete inside the pass lock mutex_ again on the same
// thread, so the mutex has to be recursive.
void TolvexManager::refreshDevices(const std::string& requestId) {
  Lock guard(mutex_);
  if (mode_ == ProtocolMode::Disabled) return;
  // Without demand, Passive mode has nothing to read. Active mode goes on regardless, because
  // refreshRegular reads the index there without being asked.
  if (mode_ == ProtocolMode::Passive && normalDemand_.empty() && activeDemand_.empty() &&
      pendingEndpoints_.empty()) {
    return;
  }
  // A device without a client completes its reads inside this pass; the list keeps every
  // device alive whatever those completions do.
  const std::vector<std::shared_ptr<TolvexDevice>> devices = snapshotDevices();
  // The whole pass is judged and stamped with this one time, so a device's place in the list has
  // no bearing on what is due.
  const int64_t now = clock_.steadyNanos();
  for (const auto& device : devices) {
    device->setRequestId(requestId);
    // The list still holds a device that was removed after the snapshot, for instance by a
    // completion earlier in this pass.
    if (!isRegistered(*device)) continue;
    const std::string ip = device->ip();
    // A hold is over as soon as the pass time reaches it. The entry is then dropped, so later
    // passes find none.
    if (auto hold = holdUntil_.find(ip); hold != holdUntil_.end()) {
      if (now < hold->second) continue;
      holdUntil_.erase(hold);
    }
    lastRefresh_[ip];
    // One refresh at a time per device: the flag stays set until a completion calls clearInFlight.
    // Indexing adds a false entry for a new address, which means the same as no entry.
    if (inFlight_[ip] || paused_[ip]) continue;
    // While an address has active demand its pending endpoints are left waiting in the set; they
    // get their turn once the active entry is gone.
    const bool hasActive = activeDemand_.count(ip) != 0;
    if (!hasActive && refreshPending(ip, *device, now)) continue;
    refreshRegular(ip, *device, hasActive, now);
  }
}

// Walks kPendingOrder, takes each endpoint out of the set as it goes and stops at the first one
// that is due. With Identify and Cues pending and both due, this pass reads Identify and a later
// one Cues. An endpoint outside kPendingOrder, such as DmxMerge, is left in the set and read by
// refreshRegular through its normal demand.
bool TolvexManager::refreshPending(const std::string& ip, TolvexDevice& device, int64_t now) {
  auto pending = pendingEndpoints_.find(ip);
  if (pending == pendingEndpoints_.end() || pending->second.empty()) return false;
  bool started = false;
  for (TolvexEndpoint endpoint : kPendingOrder) {
    // The endpoint leaves the set even when it turns out not to be due: it was read recently, and
    // the regular pass takes it up again when its interval is over.
    if (pending->second.erase(endpoint) == 0) continue;
    if (takeIfDue(ip, endpoint, intervalOf(endpoint), now)) {
      startRead(ip, device, endpoint, "other");
      started = true;
      break;
    }
  }
  // The read may have completed at once and changed the tables.
  pending = pendingEndpoints_.find(ip);
  if (pending != pendingEndpoints_.end() && pending->second.empty())
    pendingEndpoints_.erase(pending);
  return started;
}

// Active demand hides normal demand for the whole node, so an endpoint asked for only at normal
// priority is not wanted until the active entry is gone.
bool TolvexManager::isWanted(const std::string& ip, TolvexEndpoint endpoint, bool hasActive) const {
  return hasActive ? holds(activeDemand_, ip, endpoint) : holds(normalDemand_, ip, endpoint);
}

// Answers whether an endpoint is due and stamps it if so, which means a true result must be
// followed by the read. The stamp marks the start of the read, so a failed one also waits a full
// interval. With an interval of 30 s and a stamp at 100 s, a pass at 129 s gets false and one at
// 130 s gets true.
bool TolvexManager::takeIfDue(const std::string& ip, TolvexEndpoint endpoint, int64_t intervalS,
                              int64_t now) {
  // Indexing yields 0 for an endpoint without a stamp, and 0 counts as due at once. requestRefresh
  // relies on this when it erases a stamp.
  int64_t& last = lastRefresh_[ip][endpoint];
  if (last != 0 && now - last < intervalNanos(intervalS)) return false;
  last = now;
  return true;
}

// Starts the first endpoint in kRegularOrder that is both wanted and due. The others wait for
// later passes, so the order of the array is the order of priority.
bool TolvexManager::refreshRegular(const std::string& ip, TolvexDevice& device, bool hasActive,
                                   int64_t now) {
  for (TolvexEndpoint endpoint : kRegularOrder) {
    if (endpoint == E::Index) {
      // In Active mode the index needs no demand; in other modes it is skipped here even if
      // somebody asked for it.
      if (mode_ != ProtocolMode::Active) continue;
      if (!takeIfDue(ip, endpoint, intervalOf(endpoint), now)) continue;
    } else {
      if (!isWanted(ip, endpoint, hasActive)) continue;
      // Both priorities share one stamp per endpoint, so when active demand appears, the shorter
      // or longer interval is measured from the last read, whoever caused it.
      const int64_t interval =
          holds(activeDemand_, ip, endpoint) ? activeRefreshIntervalS : intervalOf(endpoint);
      if (!takeIfDue(ip, endpoint, interval, now)) continue;
    }
    startRead(ip, device, endpoint, regularKind(endpoint));
    return true;
  }
  return false;
}

// Pairs each endpoint with its getter and the record member that keeps the page; T is deduced from
// both, so a mismatched pair does not compile. The switch has no default, which lets a compiler
// that warns about unhandled enum values point out an endpoint added without a read.
void TolvexManager::startRead(const std::string& ip, TolvexDevice& device, TolvexEndpoint endpoint,
                              const char* kind) {
  using D = TolvexDevice;
  using I = TolvexDeviceInfo;
  switch (endpoint) {
    case E::Index:
      return startIndexRead(ip, device);
    case E::IpConfig:
      return startPageRead(ip, device, &D::getIpConfig, &I::ipConfig, kind);
    case E::Settings:
      return startPageRead(ip, device, &D::getSettings, &I::settings, kind);
    case E::DmxPorts:
      return startPageRead(ip, device, &D::getDmxPorts, &I::dmxPorts, kind);
    // The getter depends on the device type in the stored settings page. Until settings are in the
    // record there is no type to go by and getDmxInputs is used. Either way the result goes to
    // dmxInputs.
    case E::DmxInputs: {
      const auto record = deviceInfos_.find(ip);
      const bool pellow = record != deviceInfos_.end() && record->second.settings &&
                          isPellowDeviceType(record->second.settings->deviceType);
      return startPageRead(ip, device, pellow ? &D::getDmxInputsPellow : &D::getDmxInputs,
                           &I::dmxInputs, kind);
    }
    case E::DmxMerge:
      return startPageRead(ip, device, &D::getDmxMerge, &I::dmxMerge, kind);
    case E::NetworkPorts:
      return startPageRead(ip, device, &D::getNetworkPorts, &I::networkPorts, kind);
    case E::NetworkPortStatus:
      return startPageRead(ip, device, &D::getNetworkPortStatus, &I::networkPortStatus, kind);
    case E::NetworkQoS:
      return startPageRead(ip, device, &D::getNetworkQoS, &I::networkQoS, kind);
    case E::NetworkVlans:
      return startPageRead(ip, device, &D::getNetworkVlans, &I::networkVlans, kind);
    case E::NetworkIgmp:
      return startPageRead(ip, device, &D::getNetworkIgmp, &I::networkIgmp, kind);
    case E::NetworkIgmpGroups:
      return startPageRead(ip, device, &D::getNetworkIgmpGroups, &I::networkIgmpGroups, kind);
    case E::NetworkDefaultIgmp:
      return startPageRead(ip, device, &D::getNetworkDefaultIgmp, &I::networkDefaultIgmp, kind);
    case E::Cues:
      return startPageRead(ip, device, &D::getCues, &I::cues, kind);
    case E::CueSettings:
      return startPageRead(ip, device, &D::getCueSettings, &I::cueSettings, kind);
    case E::CueStatus:
      return startPageRead(ip, device, &D::getCueStatus, &I::cueStatus, kind);
    case E::Identify:
      return startPageRead(ip, device, &D::getIdentify, &I::identify, kind);
    case E::Presets:
      return startPageRead(ip, device, &D::getPresets, &I::presets, kind);
    case E::UserPresets:
      return startPageRead(ip, device, &D::getUserPresets, &I::userPresets, kind);
    case E::RemoteInputs:
      return startPageRead(ip, device, &D::getRemoteInputs, &I::remoteInputs, kind);
    case E::RemoteInputSettings:
      return startPageRead(ip, device, &D::getRemoteInputSettings, &I::remoteInputSettings, kind);
    case E::EmergencyCue:
      return startPageRead(ip, device, &D::getEmergencyCue, &I::emergencyCue, kind);
    case E::OutputPorts:
      return startOutputPortsRead(ip, device);
  }
}

// Reads one page and stores it whole; after a failure the page of the last good read stays. The
// callback captures the address and not the device, which may be gone by then, but it does capture
// the manager, which must outlive the read.
template <class T>
void TolvexManager::startPageRead(const std::string& ip, TolvexDevice& device, Getter<T> read,
                                  Member<T> member, const char* kind) {
  // Set before the getter runs, because the read may complete inside the call. Set afterwards, the
  // flag would stay true and keep later passes away from the device.
  inFlight_[ip] = true;
  (device.*read)([this, ip, member, kind](HttpResult result, const T& page) {
    Lock guard(mutex_);
    // Without this check a late completion would create a record for a removed device, since
    // deviceInfos_[ip] inserts.
    if (devices_.count(ip) != 0) {
      const bool success = result == HttpResult::Success;
      if (statisticsReporter != nullptr) statisticsReporter->recordTolvexRequest(kind, success);
      if (success) deviceInfos_[ip].*member = page;
    }
    clearInFlight(ip);
  });
}

// Uses find so that a late completion does not bring back the entry of an address that has been
// dropped.
void TolvexManager::clearInFlight(const std::string& ip) {
  if (auto entry = inFlight_.find(ip); entry != inFlight_.end()) entry->second = false;
}

// Two reads under one in-flight flag: first the output source, then the port list. Each result is
// stored by itself, so after one of them fails the two members can be of different age. Neither is
// reported to statisticsReporter.
void TolvexManager::startOutputPortsRead(const std::string& ip, TolvexDevice& device) {
  inFlight_[ip] = true;
  device.getOutputSource([this, ip](HttpResult result, const OutputSource& source) {
    Lock guard(mutex_);
    auto found = devices_.find(ip);
    if (found == devices_.end()) {
      clearInFlight(ip);
      return;
    }
    if (result == HttpResult::Success) deviceInfos_[ip].outputSource = source;
    // The list is read whatever the source read gave; the device stays in flight until then.
    const std::shared_ptr<TolvexDevice> registered = found->second;
    // The local shared pointer keeps the device alive through this call, even if a completion
    // inside it takes the device out of devices_.
    registered->getOutputPorts([this, ip](HttpResult result, const std::vector<OutputPort>& ports) {
      Lock guard(mutex_);
      if (devices_.count(ip) != 0 && result == HttpResult::Success) {
        deviceInfos_[ip].outputPorts = ports;
      }
      clearInFlight(ip);
    });
  });
}

void TolvexManager::startIndexRead(const std::string& ip, TolvexDevice& device) {
  inFlight_[ip] = true;
  device.getIndex(
      [this, ip](HttpResult result, const DeviceIndex& index) { onIndexRead(ip, result, index); });
}

// Success confirms the base path and hands the index to the callback. A failure on an unconfirmed
// path starts the retry, and one on a confirmed path may mark the node disconnected. Every way out
// clears the in-flight flag except the retry, which leaves that to onIndexRetryRead.
void TolvexManager::onIndexRead(const std::string& ip, HttpResult result,
                                const DeviceIndex& index) {
  Lock guard(mutex_);
  auto found = devices_.find(ip);
  if (found == devices_.end()) {
    clearInFlight(ip);
    return;
  }
  const bool success = result == HttpResult::Success;
  // Counts the first attempt only. A node that answers on the retry therefore still shows up as
  // one failed index read.
  if (statisticsReporter != nullptr) statisticsReporter->recordTolvexRequest("index", success);
  const std::shared_ptr<TolvexDevice> device = found->second;
  TolvexDeviceInfo& record = deviceInfos_[ip];
  if (success) {
    if (!device->basePathConfirmed()) device->setBasePathConfirmed(true);
    // The callback runs with mutex_ held and may write to the record in place. Neither found nor
    // record is used after it, and device is held by its own pointer, so changes it makes to the
    // tables do no harm here.
    if (indexRefreshedCallback_) indexRefreshedCallback_(*device, index, record);
    clearInFlight(ip);
    return;
  }
  if (!device->basePathConfirmed()) {
    // A node that does not answer at the root may serve its pages under "/web-api"; that is
    // tried once, and the device stays in flight until the retry completes.
    device->setBasePath(kWebApiBasePath);
    device->getIndex([this, ip](HttpResult retried, const DeviceIndex& retriedIndex) {
      onIndexRetryRead(ip, retried, retriedIndex);
    });
    return;
  }
  // InvalidResponse is the one failure that leaves the connection state as it was.
  if (result != HttpResult::InvalidResponse) {
    record.lastSeenUs = clock_.systemMicros();
    record.connectionState = TolvexConnectionState::Disconnected;
  }
  clearInFlight(ip);
}

void TolvexManager::onIndexRetryRead(const std::string& ip, HttpResult result,
                                     const DeviceIndex& index) {
  Lock guard(mutex_);
  auto found = devices_.find(ip);
  if (found != devices_.end()) {
    const std::shared_ptr<TolvexDevice> device = found->second;
    // Confirmed whatever the result, which is what limits the retry to one: the next failure takes
    // the connection state branch of onIndexRead.
    device->setBasePathConfirmed(true);
    TolvexDeviceInfo& record = deviceInfos_[ip];
    if (result == HttpResult::Success) {
      if (indexRefreshedCallback_) indexRefreshedCallback_(*device, index, record);
    } else {
      device->setBasePath(std::string());
      if (result != HttpResult::InvalidResponse) {
        record.connectionState = TolvexConnectionState::Disconnected;
      }
    }
  }
  clearInFlight(ip);
}

// ---- control and demand -----------------------------------------------------------------

void TolvexManager::requestRefresh(const std::string& ip, TolvexEndpoint endpoint) {
  Lock guard(mutex_);
  // With its stamp gone the endpoint is due at the next check. Nothing is started here; the read
  // still needs a pass that finds it wanted and the device not held, paused or in flight.
  if (auto stamps = lastRefresh_.find(ip); stamps != lastRefresh_.end()) {
    stamps->second.erase(endpoint);
  }
}

// Makes all endpoints of the node due and lifts its hold. Demand, pending endpoints and a pause
// are left as they are.
void TolvexManager::resetRefreshState(const std::string& ip) {
  Lock guard(mutex_);
  if (auto stamps = lastRefresh_.find(ip); stamps != lastRefresh_.end()) stamps->second.clear();
  inFlight_[ip] = false;
  holdUntil_.erase(ip);
}

// A new hold replaces the old one, even a longer one. 1500 ms sets the end 1500000000 ns from now;
// a read already in flight is not stopped.
void TolvexManager::holdRefresh(const std::string& ip, int64_t ms) {
  Lock guard(mutex_);
  holdUntil_[ip] = clock_.steadyNanos() + ms * 1'000'000;
}

// Unlike a hold, a pause has no end of its own, and requestEndpoints does not lift it.
void TolvexManager::setRefreshPaused(const std::string& ip, bool paused) {
  Lock guard(mutex_);
  if (paused) {
    paused_[ip] = true;
  } else {
    paused_.erase(ip);
  }
}

// Demand is counted per endpoint, so each request needs a release with the same list and priority.
// An endpoint listed twice counts twice.
void TolvexManager::requestEndpoints(const std::string& ip, const EndpointList& endpoints,
                                     EndpointDemandPriority priority) {
  Lock guard(mutex_);
  const bool normal = priority != EndpointDemandPriority::Active;
  // An empty list leaves no empty entry behind: an empty active entry would keep the node's
  // normal demand from being read until somebody released nothing.
  if (!endpoints.empty()) {
    auto& counts = (normal ? normalDemand_ : activeDemand_)[ip];
    for (TolvexEndpoint endpoint : endpoints) {
      ++counts[endpoint];
      if (normal) pendingEndpoints_[ip].insert(endpoint);
      // Drops the stamp even if others already asked for the endpoint, so that a new viewer gets a
      // fresh read. This locks mutex_ a second time.
      requestRefresh(ip, endpoint);
    }
  }
  // A node somebody is looking at is not held back.
  holdUntil_.erase(ip);
}

// Undoes one requestEndpoints call. Endpoints without a count are ignored, so a surplus release
// cannot push a count below zero.
void TolvexManager::releaseEndpoints(const std::string& ip, const EndpointList& endpoints,
                                     EndpointDemandPriority priority) {
  Lock guard(mutex_);
  const bool normal = priority != EndpointDemandPriority::Active;
  Demand& demand = normal ? normalDemand_ : activeDemand_;
  auto counts = demand.find(ip);
  if (counts == demand.end()) return;
  for (TolvexEndpoint endpoint : endpoints) {
    auto count = counts->second.find(endpoint);
    if (count == counts->second.end()) continue;
    if (count->second >= 2) {
      --count->second;
    } else {
      counts->second.erase(count);
    }
  }
  if (normal) {
    if (auto pending = pendingEndpoints_.find(ip); pending != pendingEndpoints_.end()) {
      for (TolvexEndpoint endpoint : endpoints) {
        // A pending first read is given up only when the last normal demand has gone. With Cues
        // requested twice and released once, the count is 1 and Cues stays pending.
        if (counts->second.count(endpoint) == 0) pending->second.erase(endpoint);
      }
      if (pending->second.empty()) pendingEndpoints_.erase(pending);
    }
  }
  // Has to come last, as the pending step above still reads counts. Removing the empty entry is
  // also what lets normal demand be read again after the last active release.
  if (counts->second.empty()) demand.erase(counts);
}

// Moves demand to a node's new address by adding it to what is there: 2 requests for Cues on the
// old address and 1 on the new make 3. Refresh stamps are not carried over, so what was never read
// under the new address is due at once.
void TolvexManager::transferEndpointDemand(const std::string& oldIp, const std::string& newIp) {
  Lock guard(mutex_);
  if (oldIp.empty() || newIp.empty() || oldIp == newIp) return;
  for (Demand* demand : {&normalDemand_, &activeDemand_}) {
    auto from = demand->find(oldIp);
    if (from == demand->end()) continue;
    auto& to = (*demand)[newIp];
    for (const auto& [endpoint, count] : from->second) to[endpoint] += count;
  }
  if (auto from = pendingEndpoints_.find(oldIp); from != pendingEndpoints_.end()) {
    pendingEndpoints_[newIp].insert(from->second.begin(), from->second.end());
  }
  // Comes after both demand tables and the pending set have been copied.
  forgetIp(oldIp);
}

bool TolvexManager::hasActiveDemand(const std::string& ip, TolvexEndpoint endpoint) {
  Lock guard(mutex_);
  return holds(activeDemand_, ip, endpoint);
}

int64_t TolvexManager::demandCount(const std::string& ip, TolvexEndpoint endpoint,
                                   EndpointDemandPriority priority) {
  Lock guard(mutex_);
  const Demand& demand = priority == EndpointDemandPriority::Active ? activeDemand_ : normalDemand_;
  auto counts = demand.find(ip);
  if (counts == demand.end()) return 0;
  auto count = counts->second.find(endpoint);
  return count != counts->second.end() ? count->second : 0;
}

// Turns false when refreshPending takes the endpoint up, which is before its read has completed.
bool TolvexManager::isPendingEndpoint(const std::string& ip, TolvexEndpoint endpoint) {
  Lock guard(mutex_);
  return holds(pendingEndpoints_, ip, endpoint);
}

bool TolvexManager::isRefreshInFlight(const std::string& ip) {
  Lock guard(mutex_);
  auto entry = inFlight_.find(ip);
  return entry != inFlight_.end() && entry->second;
}

}  // namespace tolvex
