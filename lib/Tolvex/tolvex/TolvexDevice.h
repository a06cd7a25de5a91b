#pragma once

// The client of one Tolvex node's web interface: where the node is (IP, port, base path), the
// HTTP client every request to it goes through, the page reads that turn its JSON pages into
// records, the form-POST writes and the image uploads.
//
// Nothing here blocks or throws to the caller: every operation hands its request to the client
// and answers once through its callback, normally from the client's dispatchCompletions. A
// device made while no HTTP client factory is installed answers every request with
// InternalError before the call returns.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "IHttpClient.h"
#include "TolvexCueRecords.h"
#include "TolvexDeviceRecords.h"
#include "TolvexDmxRecords.h"
#include "TolvexFormFields.h"
#include "TolvexNetworkRecords.h"

namespace tolvex {

class TolvexDevice {
 public:
  template <class T>
  using ReadCallback = std::function<void(HttpResult result, const T& value)>;
  using TextCallback = ReadCallback<std::string>;
  using Completion = std::function<void(HttpResult result)>;
  using ProgressCallback = IHttpClient::ProgressCallback;

  static constexpr int32_t kDefaultTimeoutMs = 5000;

  // The client comes from the process-wide factory; without one the device has none.
  TolvexDevice(std::string ip, uint16_t port, std::string basePath);
  // Cancels first, so no callback of a request still queued ever runs.
  ~TolvexDevice();
  TolvexDevice(const TolvexDevice&) = delete;
  TolvexDevice& operator=(const TolvexDevice&) = delete;

  // Runs, before the caller's callback, on every exchange the client reports as Success.
  void setHttpSuccessCallback(std::function<void()> callback);
  bool hasClient() const { return client_ != nullptr; }

  // The configured request time limit. While a transfer limit is raised the new value is only
  // stored, and endTransferTimeout applies it.
  void setTimeout(int32_t timeoutMs);
  int32_t timeoutMs() const;
  // A longer limit for an upload, applied to the client at once; timeoutMs() stays.
  void raiseTimeoutForTransfer(int32_t timeoutMs);
  // Puts the configured limit back on the client.
  void endTransferTimeout();
  void cancel();
  void dispatchHttpCompletions();

  // The address fields; the IP (after a move), the base path, its confirmation and the
  // request id may be changed by the manager while other threads start requests, so they are
  // handed out as copies.
  std::string ip() const;
  void setIp(std::string ip);
  uint16_t port() const { return port_; }
  std::string basePath() const;
  void setBasePath(std::string basePath);
  bool basePathConfirmed() const;
  void setBasePathConfirmed(bool confirmed);
  std::string requestId() const;
  void setRequestId(std::string requestId);

  // "http://" ip [":" port, unless 80] basePath pagePath
  std::string buildUrl(std::string_view pagePath) const;

  // Page reads. A failure delivers the record type's default value.
  void getIndex(const ReadCallback<DeviceIndex>& callback) const;
  void getIpConfig(const ReadCallback<IpConfig>& callback) const;
  void getSettings(const ReadCallback<DeviceSettings>& callback) const;
  void getIdentify(const ReadCallback<IdentifyState>& callback) const;
  // "/DMXPorts.json" merged with the status page "/DMXPortsGet.json", which is optional.
  void getDmxPorts(const ReadCallback<std::vector<DmxPort>>& callback) const;
  void getDmxInputs(const ReadCallback<std::vector<DmxInput>>& callback) const;
  void getDmxInputsPellow(const ReadCallback<std::vector<DmxInput>>& callback) const;
  void getDmxMerge(const ReadCallback<DmxMerge>& callback) const;
  void getOutputSource(const ReadCallback<OutputSource>& callback) const;
  void getOutputPorts(const ReadCallback<std::vector<OutputPort>>& callback) const;
  void getRemoteInputs(const ReadCallback<std::vector<RemoteInput>>& callback) const;
  void getRemoteInputSettings(const ReadCallback<RemoteInputSettings>& callback) const;
  void getNetworkPorts(const ReadCallback<std::vector<NetworkPort>>& callback) const;
  void getNetworkPortStatus(const ReadCallback<std::vector<NetworkPortStatus>>& callback) const;
  void getNetworkQoS(const ReadCallback<NetworkQoS>& callback) const;
  void getNetworkVlans(const ReadCallback<std::vector<NetworkVlan>>& callback) const;
  void getNetworkIgmp(const ReadCallback<NetworkIgmp>& callback) const;
  void getNetworkDefaultIgmp(const ReadCallback<NetworkIgmp>& callback) const;
  void getNetworkIgmpGroups(const ReadCallback<std::vector<NetworkIgmpGroup>>& callback) const;
  void getCues(const ReadCallback<std::vector<Cue>>& callback) const;
  void getCueSettings(const ReadCallback<CueSettings>& callback) const;
  void getCueStatus(const ReadCallback<CueStatus>& callback) const;
  void getPresets(const ReadCallback<std::vector<TolvexPreset>>& callback) const;
  void getUserPresets(const ReadCallback<std::vector<UserPreset>>& callback) const;
  void getEmergencyCue(const ReadCallback<EmergencyCue>& callback) const;

  // Raw texts that confirm an upload, handed over unparsed.
  void getUpdateTips(const TextCallback& callback) const;
  // "/upload_info" followed by the wall-clock milliseconds, so every poll is a new URL.
  void getUploadInfo(const TextCallback& callback) const;

  // Writes: one form POST each unless said otherwise. A reply that is a JSON object with a
  // numeric "code" other than 200 completes with InternalError; any other reply to an
  // answered request is Success.
  void editCue(const Cue& cue, const Completion& completion) const;
  void factoryReset(const Completion& completion) const;
  void loadFactoryPreset(uint16_t preset, uint16_t universe, const Completion& completion) const;
  void loadFactoryPresetVaskPreset16(uint16_t preset, uint16_t universe, uint16_t universe2,
                                     uint16_t universe3, const Completion& completion) const;
  void loadFactoryPresetPellow(uint16_t preset, uint16_t universeA, uint16_t universeB,
                               const Completion& completion) const;
  void loadUserPreset(uint16_t preset, bool withIp, const Completion& completion) const;
  void reboot(const Completion& completion) const;
  void runCue(uint16_t cue, bool resendEthernet, const Completion& completion) const;
  void saveCueNumber(uint16_t cue, const Completion& completion) const;
  void saveCueSettings(bool resendEthernet, uint16_t fadeOffTime, uint16_t resendPriority,
                       const Completion& completion) const;
  void saveUserPreset(uint16_t preset, const std::string& name, const Completion& completion) const;
  void setDmxInput(uint64_t index, const DmxInput& input, const Completion& completion) const;
  void setDmxMerge(const DmxMerge& merge, const Completion& completion) const;
  void setDmxPort(uint64_t index, const DmxPort& port, const Completion& completion) const;
  void setEmergencyCue(const EmergencyCue& cue, const Completion& completion) const;
  void setIdentify(bool on, const Completion& completion, const std::string& requestId) const;
  void setIpConfig(const IpConfig& config, const Completion& completion) const;
  void setNetworkIgmp(const NetworkIgmp& igmp, const Completion& completion) const;
  // One POST per port; the completion runs once, with the first failure to complete.
  void setNetworkPorts(const std::vector<NetworkPort>& ports, const Completion& completion) const;
  void setNetworkQoS(const NetworkQoS& qos, const Completion& completion) const;
  void setNetworkVlan(const NetworkVlan& vlan, const Completion& completion) const;
  void setOutputPort(uint64_t index, const OutputPort& port, const Completion& completion) const;
  void setOutputSource(const OutputSource& source, const Completion& completion) const;
  void setRemoteInputSettings(const RemoteInputSettings& settings,
                              const Completion& completion) const;
  // One POST per input, completed like setNetworkPorts.
  void setRemoteInputs(const std::vector<RemoteInput>& inputs, const Completion& completion) const;
  void setSettings(const DeviceSettings& settings, const Completion& completion) const;
  void testEmergencyCue(const Completion& completion) const;

  // Uploads to "/upload.cgi": the image as "webUpgradeFile", then "uploadfile" = "Start
  // Upgrade". Firmware and web interface send the same request. The file variants leave the
  // file to the client, which reads it while sending.
  void uploadFirmware(const std::vector<uint8_t>& bytes, const std::string& fileName,
                      const ProgressCallback& progress, const Completion& completion) const;
  void uploadFirmwareFile(const std::filesystem::path& path, const std::string& fileName,
                          const ProgressCallback& progress, const Completion& completion) const;
  void uploadWebInterface(const std::vector<uint8_t>& bytes, const std::string& fileName,
                          const ProgressCallback& progress, const Completion& completion) const;
  void uploadWebInterfaceFile(const std::filesystem::path& path, const std::string& fileName,
                              const ProgressCallback& progress, const Completion& completion) const;

  // Raw control bytes other than tab, LF and CR become "\u00xx" escapes; all else is copied.
  static std::string escapeControlCharacters(std::string_view body);
  // The parse-failure preview: at most 200 bytes, cut at a UTF-8 character boundary, with
  // every "PinNum" value (the front-panel PIN) shown as ***.
  static std::string responsePreview(std::string_view body);
  // The result a write or upload completes with for the client's result and reply.
  static HttpResult writeResult(HttpResult result, const std::string& reply,
                                const std::string& url);

 private:
  template <class T, class Parser>
  void getJson(std::string_view pagePath, Parser parser, const ReadCallback<T>& callback) const;
  void post(std::string_view pagePath, FormFields fields, const Completion& completion,
            const std::string& requestId = {}) const;
  void postEach(std::string_view pagePath, std::vector<FormFields> bodies,
                const Completion& completion) const;
  void upload(IHttpClient::MultipartPart image, const ProgressCallback& progress,
              const Completion& completion) const;

  const uint16_t port_;
  mutable std::mutex addressMutex_;  // guards ip_, basePath_, basePathConfirmed_, requestId_
  std::string ip_;
  std::string basePath_;
  bool basePathConfirmed_;
  std::shared_ptr<std::function<void()>> httpSuccessCallback_;
  std::unique_ptr<IHttpClient> client_;
  mutable std::mutex timeoutMutex_;  // guards the two below and their hand-over to the client
  int32_t timeoutMs_ = kDefaultTimeoutMs;
  bool transferTimeoutRaised_ = false;
  std::string requestId_;
};

}  // namespace tolvex
