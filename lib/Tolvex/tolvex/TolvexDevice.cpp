#include "TolvexDevice.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "BoundedJson.h"
#include "HttpClientFactory.h"
#include "OVLogging.h"
#include "TolvexJsonParser.h"
#include "TolvexPinRedaction.h"

namespace tolvex {

namespace {

constexpr const char* kHttpGetEvent = "protocol.tolvex.http_get";
constexpr const char* kHttpPostEvent = "protocol.tolvex.http_post";
constexpr size_t kPreviewBytes = 200;

// Reports every exchange the wrapped client answers with Success to the device's success
// function, which the manager installs after the wrapper exists.
class SuccessObservingHttpClient : public IHttpClient {
 public:
  SuccessObservingHttpClient(std::unique_ptr<IHttpClient> wrapped,
                             std::shared_ptr<std::function<void()>> onSuccess)
      : wrapped_(std::move(wrapped)), onSuccess_(std::move(onSuccess)) {}

  void get(const std::string& url, const ResultCallback& onResult,
           const std::string& requestId) override {
    wrapped_->get(url, observe(onResult), requestId);
  }
  void post(const std::string& url, const FormFields& fields, const ResultCallback& onResult,
            const std::string& requestId) override {
    wrapped_->post(url, fields, observe(onResult), requestId);
  }
  void uploadFile(const std::string& url, const std::string& fieldName, const std::string& fileName,
                  const std::vector<uint8_t>& data, const ProgressCallback& onProgress,
                  const ResultCallback& onResult, const std::string& requestId) override {
    wrapped_->uploadFile(url, fieldName, fileName, data, onProgress, observe(onResult), requestId);
  }
  void uploadMultipart(const std::string& url, const std::vector<MultipartPart>& parts,
                       const ProgressCallback& onProgress, const ResultCallback& onResult,
                       const std::string& requestId) override {
    wrapped_->uploadMultipart(url, parts, onProgress, observe(onResult), requestId);
  }
  void downloadFile(const std::string& url, const ProgressCallback& onProgress,
                    const BytesResultCallback& onResult, const std::string& requestId) override {
    wrapped_->downloadFile(url, onProgress, observe(onResult), requestId);
  }
  void setTimeout(uint32_t timeoutMs) override { wrapped_->setTimeout(timeoutMs); }
  void cancel() override { wrapped_->cancel(); }
  void dispatchCompletions() override { wrapped_->dispatchCompletions(); }

 private:
  template <class Body>
  std::function<void(HttpResult, const Body&)> observe(
      const std::function<void(HttpResult, const Body&)>& onResult) const {
    return [onSuccess = onSuccess_, onResult](HttpResult result, const Body& body) {
      if (result == HttpResult::Success && onSuccess && *onSuccess) (*onSuccess)();
      if (onResult) onResult(result, body);
    };
  }

  std::unique_ptr<IHttpClient> wrapped_;
  std::shared_ptr<std::function<void()>> onSuccess_;
};

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The longest prefix of at most `limit` bytes that ends at a UTF-8 character boundary.
size_t utf8PrefixLength(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// The reply's "code" when it is a JSON object carrying a number there.
std::optional<nlohmann::json> replyCode(const std::string& reply) {
  const auto first = std::find_if_not(reply.begin(), reply.end(), isJsonSpace);
  if (first == reply.end() || *first != '{') return std::nullopt;
  if (mx::jsonDepthExcess(reply) != std::string::npos) return std::nullopt;
  // Only the top level matters; deeper values are dropped while parsing.
  const nlohmann::json::parser_callback_t topLevelOnly =
      [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        return depth <= 1 || event == nlohmann::json::parse_event_t::key ||
               event == nlohmann::json::parse_event_t::object_start ||
               event == nlohmann::json::parse_event_t::array_start;
      };
  const nlohmann::json parsed = nlohmann::json::parse(reply, topLevelOnly, false);
  if (!parsed.is_object()) return std::nullopt;
  const auto code = parsed.find("code");
  if (code == parsed.end() || !code->is_number()) return std::nullopt;
  return *code;
}

bool isCode200(const nlohmann::json& code) {
  if (code.is_number_unsigned()) return code.get<uint64_t>() == 200;
  if (code.is_number_integer()) return code.get<int64_t>() == 200;
  return code.get<double>() == 200.0;
}

IHttpClient::ResultCallback writeWrapper(std::string url, TolvexDevice::Completion completion) {
  return [url = std::move(url), completion = std::move(completion)](HttpResult result,
                                                                    const std::string& reply) {
    completion(TolvexDevice::writeResult(result, reply, url));
  };
}

std::string decimal(uint64_t value) { return std::to_string(value); }

}  // namespace

TolvexDevice::TolvexDevice(std::string ip, uint16_t port, std::string basePath)
    : port_(port),
      ip_(std::move(ip)),
      basePath_(std::move(basePath)),
      basePathConfirmed_(!basePath_.empty()),
      httpSuccessCallback_(std::make_shared<std::function<void()>>()) {
  if (std::unique_ptr<IHttpClient> made = createHttpClient()) {
    client_ = std::make_unique<SuccessObservingHttpClient>(std::move(made), httpSuccessCallback_);
    client_->setTimeout(static_cast<uint32_t>(timeoutMs_));
  }
}

TolvexDevice::~TolvexDevice() {
  if (client_) client_->cancel();
  client_.reset();
}

void TolvexDevice::setHttpSuccessCallback(std::function<void()> callback) {
  *httpSuccessCallback_ = std::move(callback);
}

void TolvexDevice::setTimeout(int32_t timeoutMs) {
  std::lock_guard lock(timeoutMutex_);
  timeoutMs_ = timeoutMs;
  if (client_ && !transferTimeoutRaised_) client_->setTimeout(static_cast<uint32_t>(timeoutMs));
}

int32_t TolvexDevice::timeoutMs() const {
  std::lock_guard lock(timeoutMutex_);
  return timeoutMs_;
}

void TolvexDevice::raiseTimeoutForTransfer(int32_t timeoutMs) {
  std::lock_guard lock(timeoutMutex_);
  transferTimeoutRaised_ = true;
  if (client_) client_->setTimeout(static_cast<uint32_t>(timeoutMs));
}

void TolvexDevice::endTransferTimeout() {
  std::lock_guard lock(timeoutMutex_);
  transferTimeoutRaised_ = false;
  if (client_) client_->setTimeout(static_cast<uint32_t>(timeoutMs_));
}

void TolvexDevice::cancel() {
  if (client_) client_->cancel();
}

void TolvexDevice::dispatchHttpCompletions() {
  if (client_) client_->dispatchCompletions();
}

std::string TolvexDevice::ip() const {
  std::lock_guard lock(addressMutex_);
  return ip_;
}

void TolvexDevice::setIp(std::string ip) {
  std::lock_guard lock(addressMutex_);
  ip_ = std::move(ip);
}

std::string TolvexDevice::basePath() const {
  std::lock_guard lock(addressMutex_);
  return basePath_;
}

void TolvexDevice::setBasePath(std::string basePath) {
  std::lock_guard lock(addressMutex_);
  basePath_ = std::move(basePath);
}

bool TolvexDevice::basePathConfirmed() const {
  std::lock_guard lock(addressMutex_);
  return basePathConfirmed_;
}

void TolvexDevice::setBasePathConfirmed(bool confirmed) {
  std::lock_guard lock(addressMutex_);
  basePathConfirmed_ = confirmed;
}

std::string TolvexDevice::requestId() const {
  std::lock_guard lock(addressMutex_);
  return requestId_;
}

void TolvexDevice::setRequestId(std::string requestId) {
  std::lock_guard lock(addressMutex_);
  requestId_ = std::move(requestId);
}

std::string TolvexDevice::buildUrl(std::string_view pagePath) const {
  std::string url = "http://" + ip();
  if (port_ != 80) url += ":" + std::to_string(port_);
  url += basePath();
  url += pagePath;
  return url;
}

std::string TolvexDevice::escapeControlCharacters(std::string_view body) {
  std::string escaped;
  escaped.reserve(body.size());
  for (char c : body) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
      char text[7];
      std::snprintf(text, sizeof text, "\\u%04x", byte);
      escaped += text;
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::string TolvexDevice::responsePreview(std::string_view body) {
  // Cut first, so that a PIN the cut runs through is still recognised as one; the stars may
  // make the text longer, so cut again.
  std::string preview = redactPinNumbers(body.substr(0, utf8PrefixLength(body, kPreviewBytes)));
  preview.resize(utf8PrefixLength(preview, kPreviewBytes));
  return preview;
}

HttpResult TolvexDevice::writeResult(HttpResult result, const std::string& reply,
                                     const std::string& url) {
  if (result != HttpResult::Success) return result;
  const std::optional<nlohmann::json> code = replyCode(reply);
  if (!code || isCode200(*code)) return HttpResult::Success;
  OVLogging::LogBuilder record(__FILE__, __PRETTY_FUNCTION__, __LINE__);
  record.level = 3;
  record.event(kHttpPostEvent).metadata("url", url);
  if (code->is_number_float()) {
    record.metadata("code", code->dump());
  } else if (code->is_number_unsigned()) {
    record.metadata("code", static_cast<unsigned long long>(code->get<uint64_t>()));
  } else {
    record.metadata("code", static_cast<long long>(code->get<int64_t>()));
  }
  record.message("Tolvex node reported an error in its reply");
  return HttpResult::InternalError;
}

// ---- reads ------------------------------------------------------------------------------

template <class T, class Parser>
void TolvexDevice::getJson(std::string_view pagePath, Parser parser,
                           const ReadCallback<T>& callback) const {
  if (!client_) {
    callback(HttpResult::InternalError, T{});
    return;
  }
  std::string url = buildUrl(pagePath);
  const std::string requestId = this->requestId();
  auto completion = [url, parser, callback](HttpResult result, const std::string& body) {
    if (result != HttpResult::Success) {
      OVLOG(2)
          .event(kHttpGetEvent)
          .metadata("url", url)
          .metadata("result", static_cast<int32_t>(result))
          .message("Tolvex HTTP GET failed");
      callback(result, T{});
      return;
    }
    std::optional<T> value = parser(escapeControlCharacters(body));
    if (value) {
      OVLOG(0)
          .event(kHttpGetEvent)
          .metadata("url", url)
          .metadata("response_size", static_cast<unsigned long long>(body.size()))
          .message("Tolvex HTTP GET successful");
      callback(HttpResult::Success, *value);
      return;
    }
    OVLOG(3)
        .event(kHttpGetEvent)
        .metadata("url", url)
        .metadata("response_preview", responsePreview(body))
        .message("Tolvex HTTP GET parse failed");
    callback(HttpResult::InvalidResponse, T{});
  };
  client_->get(url, completion, requestId);
}

#define MX_TOLVEX_GETTER(name, type, page, parse)                     \
  void TolvexDevice::name(const ReadCallback<type>& callback) const { \
    getJson<type>(page, &TolvexJsonParser::parse, callback);          \
  }

MX_TOLVEX_GETTER(getIndex, DeviceIndex, "/index.json", parseIndex)
MX_TOLVEX_GETTER(getIpConfig, IpConfig, "/IP.json", parseIpConfig)
MX_TOLVEX_GETTER(getSettings, DeviceSettings, "/Setting.json", parseSettings)
MX_TOLVEX_GETTER(getIdentify, IdentifyState, "/Identify.json", parseIdentify)
MX_TOLVEX_GETTER(getDmxInputs, std::vector<DmxInput>, "/DMXInputab.json", parseDmxInputs)
MX_TOLVEX_GETTER(getDmxInputsPellow, std::vector<DmxInput>, "/DMXInputAB.json",
                 parseDmxInputsPellow)
MX_TOLVEX_GETTER(getDmxMerge, DmxMerge, "/DMXInputMerger.json", parseDmxMerge)
MX_TOLVEX_GETTER(getOutputSource, OutputSource, "/OutputSource.json", parseOutputSource)
MX_TOLVEX_GETTER(getOutputPorts, std::vector<OutputPort>, "/OutputPorts.json", parseOutputPorts)
MX_TOLVEX_GETTER(getRemoteInputs, std::vector<RemoteInput>, "/RemoteInputs.json", parseRemoteInputs)
MX_TOLVEX_GETTER(getRemoteInputSettings, RemoteInputSettings, "/RemoteInputsSetting.json",
                 parseRemoteInputSettings)
MX_TOLVEX_GETTER(getNetworkPorts, std::vector<NetworkPort>, "/NetPortsSet.json", parseNetworkPorts)
MX_TOLVEX_GETTER(getNetworkPortStatus, std::vector<NetworkPortStatus>, "/NetPortsGet.json",
                 parseNetworkPortStatus)
MX_TOLVEX_GETTER(getNetworkQoS, NetworkQoS, "/NetQosSet.json", parseNetworkQoS)
MX_TOLVEX_GETTER(getNetworkVlans, std::vector<NetworkVlan>, "/NetVlanSet.json", parseNetworkVlans)
MX_TOLVEX_GETTER(getNetworkIgmp, NetworkIgmp, "/NetIgmpSet.json", parseNetworkIgmp)
MX_TOLVEX_GETTER(getNetworkDefaultIgmp, NetworkIgmp, "/NetIgmpDefault.json", parseNetworkIgmp)
MX_TOLVEX_GETTER(getNetworkIgmpGroups, std::vector<NetworkIgmpGroup>, "/NetIgmpGroupGet.json",
                 parseNetworkIgmpGroups)
MX_TOLVEX_GETTER(getCues, std::vector<Cue>, "/Cues.json", parseCues)
MX_TOLVEX_GETTER(getCueSettings, CueSettings, "/CuesSetting.json", parseCueSettings)
MX_TOLVEX_GETTER(getCueStatus, CueStatus, "/CuesStatus.json", parseCueStatus)
MX_TOLVEX_GETTER(getPresets, std::vector<TolvexPreset>, "/Presets.json", parseTolvexPresets)
MX_TOLVEX_GETTER(getUserPresets, std::vector<UserPreset>, "/UserPresets.json", parseUserPresets)
MX_TOLVEX_GETTER(getEmergencyCue, EmergencyCue, "/EmergencyKey.json", parseEmergencyCue)

#undef MX_TOLVEX_GETTER

void TolvexDevice::getDmxPorts(const ReadCallback<std::vector<DmxPort>>& callback) const {
  using Ports = std::vector<DmxPort>;
  // The first step runs from this device's own client, which the device outlives.
  getJson<Ports>(
      "/DMXPorts.json", &TolvexJsonParser::parseDmxPorts,
      [this, callback](HttpResult result, const Ports& ports) {
        if (result != HttpResult::Success || !client_) {
          callback(result, ports);
          return;
        }
        auto merge = [callback, ports](HttpResult statusResult, const std::string& body) {
          if (statusResult != HttpResult::Success) {
            callback(HttpResult::Success, ports);
            return;
          }
          const auto status = TolvexJsonParser::parseDmxPortStatus(escapeControlCharacters(body));
          if (!status) {
            callback(HttpResult::Success, ports);
            return;
          }
          Ports merged = ports;
          for (size_t i = 0; i < std::min(merged.size(), status->size()); ++i) {
            merged[i].status = (*status)[i].first;
            merged[i].deviceCount = (*status)[i].second;
          }
          callback(HttpResult::Success, merged);
        };
        client_->get(buildUrl("/DMXPortsGet.json"), merge, std::string());
      });
}

void TolvexDevice::getUpdateTips(const TextCallback& callback) const {
  if (!client_) {
    callback(HttpResult::InternalError, std::string());
    return;
  }
  client_->get(buildUrl("/updatetips.html"), callback, std::string());
}

void TolvexDevice::getUploadInfo(const TextCallback& callback) const {
  if (!client_) {
    callback(HttpResult::InternalError, std::string());
    return;
  }
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  client_->get(buildUrl("/upload_info" + std::to_string(now)), callback, std::string());
}

// ---- writes -----------------------------------------------------------------------------

void TolvexDevice::post(std::string_view pagePath, FormFields fields, const Completion& completion,
                        const std::string& requestId) const {
  std::string url = buildUrl(pagePath);
  client_->post(url, fields, writeWrapper(url, completion), requestId);
}

void TolvexDevice::postEach(std::string_view pagePath, std::vector<FormFields> bodies,
                            const Completion& completion) const {
  struct State {
    int64_t remaining;
    bool failed = false;
    HttpResult firstError = HttpResult::Success;
    Completion completion;
  };
  auto state = std::make_shared<State>(
      State{static_cast<int64_t>(bodies.size()), false, HttpResult::Success, completion});
  const std::string url = buildUrl(pagePath);
  for (size_t i = 0; i < bodies.size(); ++i) {
    client_->post(
        url, bodies[i],
        [state, url](HttpResult result, const std::string& reply) {
          const HttpResult outcome = writeResult(result, reply, url);
          if (outcome != HttpResult::Success && !state->failed) {
            state->failed = true;
            state->firstError = outcome;
          }
          if (--state->remaining == 0) {
            state->completion(state->failed ? state->firstError : HttpResult::Success);
          }
        },
        std::string());
  }
}

#define MX_TOLVEX_NEED_CLIENT(completion)    \
  if (!client_) {                            \
    (completion)(HttpResult::InternalError); \
    return;                                  \
  }

void TolvexDevice::editCue(const Cue& cue, const Completion& completion) const {
  MX_TOLVEX_NEED_CLIENT(completion)
  FormFields fields = toFormFields(cue);
  removeFormFields(fields, "idx");
  insertFormFieldAtFront(fields, "idx", decimal(cue.number));
  post("/edit_cues", std::move(fields), completion);
}

void TolvexDevice::factoryReset(const Completion& completion) const {
  MX_TOLVEX_NEED_CLIENT(completion)
  post("/Reset_Default", {{"ResetDefault", "1"}, {"EndFlag", "1"}}, completion);
}

void TolvexDevice::loadFactoryPreset(uint16_t preset, uint16_t universe,
                                     const Completion& completion) const {
  MX_TOLVEX_NEED_CLIENT(completion)
  post("/save_preset_tolvex",
       {{"idx", decimal(preset)},
        {"universe", decimal(universe)},
        {"PresetNum", decimal(preset)},
        {"EndFlag", "1"}},
       completion);
}

void TolvexDevice::loadFactoryPresetVaskPreset16(uint16_t preset, uint16_t universe,
                                                 uint16_t universe2, uint16_t universe3,
                                                 const Completion& completion) const {
  MX_TOLVEX_NEED_CLIENT(completion)
  post("/save_preset_tolvex",
       {{"idx", decimal(preset)},
        {"universe", decimal(universe)},
        {"universe2", decimal(universe2)},
        {"universe3", decimal(universe3)},
        {"PresetNum", decimal(preset)},
        {"EndFlag", "1"}},
       completion);
}

void TolvexDevice::loadFactoryPresetPellow(uint16_t preset, uint16_t universeA, uint16_t universeB,
                                           const Completion& completion) const {
  MX_TOLVEX_NEED_CLIENT(completion)
  post("/save_preset_tolvex",
       {{"idx", decimal(preset)},
        {"universeA", decimal(universeA)},
        {"universeB", decimal(universeB)},
        {"PresetNum", decimal(preset)},
        {"EndFlag", "1"}},
       completion);
}

void TolvexDevice::loadUserPreset(uint16_t preset, bool withIp,
                                  const Completion& completion) const {
  MX_TOLVEX_NEED_CLIENT(completion)
  post("/load_preset_tolvex",
       {{"PresetWithIP", withIp ? "1" : "0"},
        {"PresetNum", decimal(static_cast<uint16_t>(preset + 99))},
        {"EndFlag", "1"}},
       completion);
}

void TolvexDevice::reboot(const Completion& completion) const {
  MX_TOLVEX_NEED_CLIENT(completion)
  post("/Reboot_Device", {{"RebootDevice", "1"}, {"EndFlag", "1"}}, completion);
}

void TolvexDevice::runCue(uint16_t cue, bool resendEthernet, const Completion& completion) const {
  MX_TOLVEX_NEED_CLIENT(completion)
  post("/run_cues",
       {{"CuesResendEth", resendEthernet ? "1" : "0"}, {"RunCue", decimal(cue)}, {"EndFlag", "1"}},
       completion);
}

void TolvexDevice::saveCueNumber(uint16_t cue, const Completion& completion) const {
  MX_TOLVEX_NEED_CLIENT(completion)
  post("/save_cues", {{"CueNum", decimal(cue)}, {"EndFlag", "1"}}, completion);
}

void TolvexDevice::saveCueSettings(bool resendEthernet, uint16_t fadeOffTime,
                                   uint16_t resendPriority, const Completion& completion) const {
  MX_TOLVEX_NEED_CLIENT(completion)
  post("/run_cues",
       {{"CuesResendEth", resendEthernet ? "1" : "0"},
        {"CuesFadeOffTime", decimal(fadeOffTime)},
        {"CuesResendPri", decimal(resendPriority)},
        {"EndFlag", "1"}},
       completion);
}

void TolvexDevice::saveUserPreset(uint16_t preset, const std::string& name,
                                  const Completion& completion) const {
  MX_TOLVEX_NEED_CLIENT(completion)
  post("/save_user_preset",
       {{"idx", decimal(static_cast<uint16_t>(preset + 100))}, {"name", name}, {"EndFlag", "1"}},
       completion);
}

void TolvexDevice::setDmxInput(uint64_t index, const DmxInput& input,
                               const Completion& completion) const {
  MX_TOLVEX_NEED_CLIENT(completion)
  FormFields fields = toFormFields(input);
  insertFormFieldAtFront(fields, "idx", decimal(index));
  post("/save_dmx_port", std::move(fields), completion);
}

void TolvexDevice::setDmxMerge(const DmxMerge& merge, const Completion& completion) const {
  MX_TOLVEX_NEED_CLIENT(completion)
  FormFields fields = toFormFields(merge);
  insertFormFieldAtFront(fields, "idx", "3");
  post("/save_dmx_port", std::move(fields), completion);
}

void TolvexDevice::setDmxPort(uint64_t index, const DmxPort& port,
                              const Completion& completion) const {
  MX_TOLVEX_NEED_CLIENT(completion)
  FormFields fields = toFormFields(port);
  insertFormFieldAtFront(fields, "idx", decimal(index + 1));
  post("/save_dmx_port", std::move(fields), completion);
}

void TolvexDevice::setEmergencyCue(const EmergencyCue& cue, const Completion& completion) const {
  MX_TOLVEX_NEED_CLIENT(completion)
  post("/save_emergency_key", toFormFields(cue), completion);
}

void TolvexDevice::setIdentify(bool on, const Completion& completion,
                               const std::string& requestId) const {
  MX_TOLVEX_NEED_CLIENT(completion)
  post("/set_identify", {{"IdentifyStatus", on ? "2" : "0"}, {"EndFlag", "1"}}, completion,
       requestId);
}

void TolvexDevice::setIpConfig(const IpConfig& config, const Completion& completion) const {
  MX_TOLVEX_NEED_CLIENT(completion)
  post("/save_info", ipConfigFormFields(config), completion);
}

void TolvexDevice::setNetworkIgmp(const NetworkIgmp& igmp, const Completion& completion) const {
  MX_TOLVEX_NEED_CLIENT(completion)
  post("/save_network_port", toFormFields(igmp), completion);
}

void TolvexDevice::setNetworkPorts(const std::vector<NetworkPort>& ports,
                                   const Completion& completion) const {
  MX_TOLVEX_NEED_CLIENT(completion)
  if (ports.empty()) {
    completion(HttpResult::Success);
    return;
  }
  std::vector<FormFields> bodies;
  for (size_t i = 0; i < ports.size(); ++i) {
    const NetworkPort& port = ports[i];
    FormFields fields = toFormFields(port);
    insertFormFieldAtFront(fields, "idx", decimal(i + 1));
    bodies.push_back(std::move(fields));
    OVLOG(1)
        .event(kHttpPostEvent)
        .metadata("device", ip())
        .metadata("portIndex", static_cast<unsigned long long>(i + 1))
        .metadata("active", port.active != 0)
        .metadata("name", port.name)
        .metadata("rate", static_cast<int32_t>(port.rate))
        .metadata("vlanTag", static_cast<int32_t>(port.vlanTag))
        .message("Sending Tolvex network port config");
  }
  postEach("/save_network_port", std::move(bodies), completion);
}

void TolvexDevice::setNetworkQoS(const NetworkQoS& qos, const Completion& completion) const {
  MX_TOLVEX_NEED_CLIENT(completion)
  post("/save_network_port", toFormFields(qos), completion);
}

void TolvexDevice::setNetworkVlan(const NetworkVlan& vlan, const Completion& completion) const {
  MX_TOLVEX_NEED_CLIENT(completion)
  post("/save_network_port", toFormFields(vlan), completion);
}

void TolvexDevice::setOutputPort(uint64_t index, const OutputPort& port,
                                 const Completion& completion) const {
  MX_TOLVEX_NEED_CLIENT(completion)
  FormFields fields = toFormFields(port);
  insertFormFieldAtFront(fields, "idx", decimal(index + 1));
  post("/save_dmx_port", std::move(fields), completion);
}

void TolvexDevice::setOutputSource(const OutputSource& source, const Completion& completion) const {
  MX_TOLVEX_NEED_CLIENT(completion)
  post("/save_output_source", toFormFields(source), completion);
}

void TolvexDevice::setRemoteInputSettings(const RemoteInputSettings& settings,
                                          const Completion& completion) const {
  MX_TOLVEX_NEED_CLIENT(completion)
  post("/save_input", toFormFields(settings), completion);
}

void TolvexDevice::setRemoteInputs(const std::vector<RemoteInput>& inputs,
                                   const Completion& completion) const {
  MX_TOLVEX_NEED_CLIENT(completion)
  if (inputs.empty()) {
    completion(HttpResult::Success);
    return;
  }
  std::vector<FormFields> bodies;
  for (const RemoteInput& input : inputs) bodies.push_back(remoteInputFormFields(input));
  postEach("/save_input", std::move(bodies), completion);
}

void TolvexDevice::setSettings(const DeviceSettings& settings, const Completion& completion) const {
  MX_TOLVEX_NEED_CLIENT(completion)
  post("/save_setting", settingsFormFields(settings), completion);
}

void TolvexDevice::testEmergencyCue(const Completion& completion) const {
  MX_TOLVEX_NEED_CLIENT(completion)
  post("/save_emergency_key", {{"ptEmergencyTest", "1"}, {"EndFlag", "1"}}, completion);
}

// ---- uploads ----------------------------------------------------------------------------

void TolvexDevice::upload(IHttpClient::MultipartPart image, const ProgressCallback& progress,
                          const Completion& completion) const {
  static constexpr std::string_view kStartUpgrade = "Start Upgrade";
  std::vector<IHttpClient::MultipartPart> parts;
  parts.push_back(std::move(image));
  parts.emplace_back("uploadfile", "", "text/plain",
                     std::vector<uint8_t>(kStartUpgrade.begin(), kStartUpgrade.end()));
  const std::string url = buildUrl("/upload.cgi");
  client_->uploadMultipart(url, parts, progress, writeWrapper(url, completion), std::string());
}

void TolvexDevice::uploadFirmware(const std::vector<uint8_t>& bytes, const std::string& fileName,
                                  const ProgressCallback& progress,
                                  const Completion& completion) const {
  MX_TOLVEX_NEED_CLIENT(completion)
  upload({"webUpgradeFile", fileName, "application/octet-stream", bytes}, progress, completion);
}

void TolvexDevice::uploadFirmwareFile(const std::filesystem::path& path,
                                      const std::string& fileName, const ProgressCallback& progress,
                                      const Completion& completion) const {
  MX_TOLVEX_NEED_CLIENT(completion)
  upload({"webUpgradeFile", fileName, "application/octet-stream", path}, progress, completion);
}

void TolvexDevice::uploadWebInterface(const std::vector<uint8_t>& bytes,
                                      const std::string& fileName, const ProgressCallback& progress,
                                      const Completion& completion) const {
  uploadFirmware(bytes, fileName, progress, completion);
}

void TolvexDevice::uploadWebInterfaceFile(const std::filesystem::path& path,
                                          const std::string& fileName,
                                          const ProgressCallback& progress,
                                          const Completion& completion) const {
  uploadFirmwareFile(path, fileName, progress, completion);
}

#undef MX_TOLVEX_NEED_CLIENT

}  // namespace tolvex
