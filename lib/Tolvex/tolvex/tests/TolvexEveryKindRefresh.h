#pragma once

// Our manager reading every kind of page of one node once, through the client factory that
// was installed before: the page each kind reads, a client wrapper that notes the result of
// every GET, and the loop that asks for every kind and ticks until each has been answered.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "HttpClientFactory.h"
#include "IHttpClient.h"
#include "ITolvexStatisticsReporter.h"
#include "TolvexDeviceInfo.h"
#include "TolvexEndpoint.h"
#include "TolvexManager.h"
#include "TolvexPageFixtures.h"

namespace tolvex::test {

// The page a kind's read starts with, and for the output ports the second page it always
// reads too (the DMX port status page is asked only after a good port page).
inline std::vector<std::string> pagesOfKind(TolvexEndpoint kind) {
  using E = TolvexEndpoint;
  switch (kind) {
    case E::Index:
      return {"/index.json"};
    case E::IpConfig:
      return {"/IP.json"};
    case E::Settings:
      return {"/Setting.json"};
    case E::DmxPorts:
      return {"/DMXPorts.json"};
    case E::DmxInputs:
      return {"/DMXInputab.json"};  // a node that is not of the Pellow model
    case E::DmxMerge:
      return {"/DMXInputMerger.json"};
    case E::NetworkPorts:
      return {"/NetPortsSet.json"};
    case E::NetworkPortStatus:
      return {"/NetPortsGet.json"};
    case E::NetworkQoS:
      return {"/NetQosSet.json"};
    case E::NetworkVlans:
      return {"/NetVlanSet.json"};
    case E::NetworkIgmp:
      return {"/NetIgmpSet.json"};
    case E::NetworkIgmpGroups:
      return {"/NetIgmpGroupGet.json"};
    case E::NetworkDefaultIgmp:
      return {"/NetIgmpDefault.json"};
    case E::Cues:
      return {"/Cues.json"};
    case E::CueSettings:
      return {"/CuesSetting.json"};
    case E::CueStatus:
      return {"/CuesStatus.json"};
    case E::Identify:
      return {"/Identify.json"};
    case E::Presets:
      return {"/Presets.json"};
    case E::UserPresets:
      return {"/UserPresets.json"};
    case E::RemoteInputs:
      return {"/RemoteInputs.json"};
    case E::RemoteInputSettings:
      return {"/RemoteInputsSetting.json"};
    case E::EmergencyCue:
      return {"/EmergencyKey.json"};
    case E::OutputPorts:
      return {"/OutputSource.json", "/OutputPorts.json"};
  }
  return {};
}

// Whether the record holds the kind's page; the index counts once the bridge copied its
// firmware version.
inline bool kindStored(const TolvexDeviceInfo& record, TolvexEndpoint kind) {
  using E = TolvexEndpoint;
  switch (kind) {
    case E::Index:
      return !record.firmwareVersion.empty();
    case E::IpConfig:
      return record.ipConfig.has_value();
    case E::Settings:
      return record.settings.has_value();
    case E::DmxPorts:
      return record.dmxPorts.has_value();
    case E::DmxInputs:
      return record.dmxInputs.has_value();
    case E::DmxMerge:
      return record.dmxMerge.has_value();
    case E::NetworkPorts:
      return record.networkPorts.has_value();
    case E::NetworkPortStatus:
      return record.networkPortStatus.has_value();
    case E::NetworkQoS:
      return record.networkQoS.has_value();
    case E::NetworkVlans:
      return record.networkVlans.has_value();
    case E::NetworkIgmp:
      return record.networkIgmp.has_value();
    case E::NetworkIgmpGroups:
      return record.networkIgmpGroups.has_value();
    case E::NetworkDefaultIgmp:
      return record.networkDefaultIgmp.has_value();
    case E::Cues:
      return record.cues.has_value();
    case E::CueSettings:
      return record.cueSettings.has_value();
    case E::CueStatus:
      return record.cueStatus.has_value();
    case E::Identify:
      return record.identify.has_value();
    case E::Presets:
      return record.presets.has_value();
    case E::UserPresets:
      return record.userPresets.has_value();
    case E::RemoteInputs:
      return record.remoteInputs.has_value();
    case E::RemoteInputSettings:
      return record.remoteInputSettings.has_value();
    case E::EmergencyCue:
      return record.emergencyCue.has_value();
    case E::OutputPorts:
      return record.outputSource.has_value() || record.outputPorts.has_value();
  }
  return false;
}

// The path of a URL: from the first "/" after the host on, or "/".
inline std::string pathOfUrl(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

// While it lives, every client the factory hands out is the previous factory's client with
// each GET's path and result noted as its completion is delivered. One at a time; it must
// outlive the clients made meanwhile.
class RecordingHttpClients {
 public:
  struct Get {
    std::string path;
    HttpResult result;
  };

  RecordingHttpClients() : inner_(httpClientFactory()) {
    current() = this;
    setHttpClientFactory(&make);
  }
  ~RecordingHttpClients() {
    setHttpClientFactory(inner_);
    current() = nullptr;
  }
  RecordingHttpClients(const RecordingHttpClients&) = delete;
  RecordingHttpClients& operator=(const RecordingHttpClients&) = delete;

  std::vector<Get> gets() const {
    std::lock_guard lock(mutex_);
    return gets_;
  }
  // The result of the first GET of `path`, none before one was answered.
  std::optional<HttpResult> firstResult(const std::string& path) const {
    std::lock_guard lock(mutex_);
    for (const Get& get : gets_) {
      if (get.path == path) return get.result;
    }
    return std::nullopt;
  }

 private:
  class Client : public IHttpClient {
   public:
    Client(RecordingHttpClients& owner, std::unique_ptr<IHttpClient> inner)
        : owner_(owner), inner_(std::move(inner)) {}
    void get(const std::string& url, const ResultCallback& onResult,
             const std::string& requestId) override {
      RecordingHttpClients* owner = &owner_;
      inner_->get(
          url,
          [owner, path = pathOfUrl(url), onResult](HttpResult result, const std::string& body) {
            owner->note(path, result);
            onResult(result, body);
          },
          requestId);
    }
    void post(const std::string& url, const FormFields& fields, const ResultCallback& onResult,
              const std::string& requestId) override {
      inner_->post(url, fields, onResult, requestId);
    }
    void uploadFile(const std::string& url, const std::string& fieldName,
                    const std::string& fileName, const std::vector<uint8_t>& data,
                    const ProgressCallback& onProgress, const ResultCallback& onResult,
                    const std::string& requestId) override {
      inner_->uploadFile(url, fieldName, fileName, data, onProgress, onResult, requestId);
    }
    void uploadMultipart(const std::string& url, const std::vector<MultipartPart>& parts,
                         const ProgressCallback& onProgress, const ResultCallback& onResult,
                         const std::string& requestId) override {
      inner_->uploadMultipart(url, parts, onProgress, onResult, requestId);
    }
    void downloadFile(const std::string& url, const ProgressCallback& onProgress,
                      const BytesResultCallback& onResult, const std::string& requestId) override {
      inner_->downloadFile(url, onProgress, onResult, requestId);
    }
    void setTimeout(uint32_t timeoutMs) override { inner_->setTimeout(timeoutMs); }
    void cancel() override { inner_->cancel(); }
    void dispatchCompletions() override { inner_->dispatchCompletions(); }

   private:
    RecordingHttpClients& owner_;
    std::unique_ptr<IHttpClient> inner_;
  };

  static RecordingHttpClients*& current() {
    static RecordingHttpClients* installed = nullptr;
    return installed;
  }
  static std::unique_ptr<IHttpClient> make() {
    RecordingHttpClients* owner = current();
    if (owner == nullptr || owner->inner_ == nullptr) return nullptr;
    std::unique_ptr<IHttpClient> inner = owner->inner_();
    if (!inner) return nullptr;
    return std::make_unique<Client>(*owner, std::move(inner));
  }
  void note(std::string path, HttpResult result) {
    std::lock_guard lock(mutex_);
    gets_.push_back({std::move(path), result});
  }

  HttpClientFactory inner_;
  mutable std::mutex mutex_;
  std::vector<Get> gets_;
};

// The manager's read counts by kind ("index", "settings", "identify", "other").
class CountingTolvexStatistics : public ITolvexStatisticsReporter {
 public:
  void recordTolvexRequest(std::string_view kind, bool success) override {
    std::lock_guard lock(mutex_);
    ++(success ? succeeded_ : failed_)[std::string(kind)];
  }
  int failed(const std::string& kind) const {
    std::lock_guard lock(mutex_);
    auto count = failed_.find(kind);
    return count != failed_.end() ? count->second : 0;
  }
  int succeeded(const std::string& kind) const {
    std::lock_guard lock(mutex_);
    auto count = succeeded_.find(kind);
    return count != succeeded_.end() ? count->second : 0;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> succeeded_;
  std::map<std::string, int> failed_;
};

// What became of one kind: the result of each of its pages (none: never answered) and
// whether the record holds it.
struct KindRefresh {
  TolvexEndpoint kind;
  std::vector<std::pair<std::string, std::optional<HttpResult>>> pages;
  bool stored = false;
};

inline std::vector<KindRefresh> kindRefreshes(TolvexManager& manager, const std::string& ip,
                                              const RecordingHttpClients& gets) {
  std::vector<KindRefresh> kinds;
  const TolvexManager::Lock held = manager.lock();
  const TolvexDeviceInfo* record = manager.getDeviceInfo(ip);
  for (TolvexEndpoint kind : allTolvexEndpoints()) {
    KindRefresh refresh{kind, {}, record != nullptr && kindStored(*record, kind)};
    for (const std::string& page : pagesOfKind(kind)) {
      refresh.pages.emplace_back(page, gets.firstResult(page));
    }
    kinds.push_back(std::move(refresh));
  }
  return kinds;
}

// Asks for every kind of the node at `ip` (registered already) and calls `tick` until each
// kind's pages have been answered once and no read is in flight; false when `limit` is over.
inline bool refreshEveryKind(TolvexManager& manager, const std::string& ip,
                             const RecordingHttpClients& gets, const std::function<void()>& tick,
                             std::chrono::milliseconds limit) {
  const auto& kinds = allTolvexEndpoints();
  manager.requestEndpoints(ip, TolvexManager::EndpointList(kinds.begin(), kinds.end()),
                           EndpointDemandPriority::Normal);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    tick();
    bool answered = !manager.isRefreshInFlight(ip);
    for (const KindRefresh& refresh : kindRefreshes(manager, ip, gets)) {
      for (const auto& [page, result] : refresh.pages) answered &= result.has_value();
    }
    if (answered) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

inline bool isWarningOrWorse(OVLogging::Severity severity) {
  return severity != OVLogging::Severity::none && severity <= OVLogging::Severity::warning;
}

// The records the controller's Tolvex side wrote since the last call (the manager, the
// devices, the page reading, the HTTP clients), which are then forgotten; the node's own
// records, when it runs in this process, are left out.
inline std::vector<LoggedFailure> tolvexRecords(mx::test::CapturedLogLines& log) {
  std::vector<LoggedFailure> ours;
  for (LoggedFailure& record : takeFailures(log)) {
    const std::string& fn = record.function;
    if (fn.rfind("tolvex::", 0) == 0 || fn.rfind("mx::demo::Client", 0) == 0 ||
        fn.find("TolvexHttp") != std::string::npos ||
        record.event.rfind("protocol.tolvex", 0) == 0) {
      ours.push_back(std::move(record));
    }
  }
  return ours;
}

// Checks that no record of `records` is a warning or worse and that each missing page was
// noted once, at info, as a failed read.
inline void expectMissingPagesNotedWithoutErrors(const std::vector<LoggedFailure>& records,
                                                 size_t missingPages) {
  size_t failedReads = 0;
  for (const LoggedFailure& record : records) {
    EXPECT_FALSE(isWarningOrWorse(record.severity))
        << record.function << ": " << record.message << " " << record.errorMessage;
    if (record.message == "Tolvex HTTP GET failed") {
      ++failedReads;
      EXPECT_EQ(record.severity, OVLogging::Severity::info);
    }
  }
  EXPECT_EQ(failedReads, missingPages);
}

}  // namespace tolvex::test
