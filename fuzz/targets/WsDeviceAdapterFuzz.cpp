// Client envelopes with random payloads into the device WebSocket adapter over a core that
// accepts everything: nothing escapes, every request gets exactly one frame with its id, and
// the demand table stays consistent. The first byte picks the op (and, above the op count, a
// subscription); the rest is the payload text.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "DeviceWsOV.h"
#include "FuzzSupport.h"
#include "Utf8.h"
#include "WsSubscriptionStore.h"

namespace {

namespace model = org::openapitools::server::model;

// The live server's envelopes come out of its JSON parser, which refuses text that is not
// UTF-8, so an op (and a subscribe topic with it) always is.
bool isUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t length = utf8SequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

class DeviceAdapterSession : public mx::ws::WsSession {
 public:
  const std::string& id() const override { return id_; }
  void send(const std::string& text) override { sent.push_back(text); }
  bool isOpen() const override { return true; }
  std::vector<std::string> sent;

 private:
  std::string id_ = "ws-f";
};

class DeviceCore : public mx::ws::IDeviceWsOperations {
 public:
  CommandResponse deviceDeviceIdDeviceNamePost(const std::string&,
                                               const model::UpdateDeviceNameRequest&) override {
    return ok();
  }
  CommandResponse deviceDeviceIdIpConfigPost(
      const std::string&, const model::DeviceDeviceIdIpConfigPost_request&) override {
    return ok();
  }
  CommandResponse deviceDeviceIdDmxStartAddressPost(
      const std::string&, const model::UpdateDmxStartAddressRequest&) override {
    return ok();
  }
  CommandResponse deviceDeviceIdDmxPersonalityPost(
      const std::string&, const model::UpdateDmxPersonalityRequest&) override {
    return ok();
  }
  CommandResponse deviceDeviceIdArtnetPortPost(const std::string&,
                                               const model::ArtNetPortUpdate&) override {
    return ok();
  }
  CommandResponse deviceDeviceIdIdentifyStatusPost(const std::string&,
                                                   const std::string&) override {
    return ok();
  }
  CommandResponse deviceDeviceIdRebootPost(const std::string&) override { return ok(); }
  CommandResponse deviceDeviceIdFirmwareUpdatePost(const std::string&) override { return ok(); }
  CommandResponse deviceDeviceIdFactoryResetPost(const std::string&) override { return ok(); }
  CuesResponse deviceDeviceIdCuesGet(const std::string&) override { return {}; }
  CommandResponse deviceDeviceIdSensorsRefreshPost(const std::string&, bool) override {
    return ok();
  }
  nlohmann::json deviceDeviceIdSensorTimelineGet(const std::string&, uint32_t) override {
    return nlohmann::json::object();
  }
  nlohmann::json deviceDeviceIdRdmFtcFilesGet(const std::string&) override {
    return nlohmann::json::object();
  }
  nlohmann::json deviceDeviceIdRdmFtcCancelPost(const std::string&) override {
    return nlohmann::json::object();
  }
  model::DeviceDetails deviceDeviceIdDetailsGet(const std::string&) override { return {}; }
  CommandResponse deviceDeviceIdTolvexPost(const std::string&,
                                           const model::UpdateTolvexProperty&) override {
    return ok();
  }
  bool requestTolvexEndpoints(const std::string&, const std::vector<tolvex::TolvexEndpoint>&,
                              bool) override {
    return true;
  }
  void releaseTolvexEndpoints(const std::string&, const std::vector<tolvex::TolvexEndpoint>&,
                              bool) override {}
  mx::impl::FirmwareUpdateSessionSnapshot getFirmwareUpdateSession(const std::string&) override {
    return {};
  }
  std::vector<PropertyUpdateRecord> listPropertyUpdates() override { return {}; }

 private:
  static CommandResponse ok() {
    CommandResponse r;
    r.setType("success");
    r.setStatus("200");
    return r;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const std::vector<std::string> ops = DeviceWsOV::requestOps();
  static DeviceWsOV adapter(std::make_shared<DeviceCore>());
  const std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
  mx::ws::WsSubscriptionStore store;
  auto session = std::make_shared<DeviceAdapterSession>();
  if (data[0] >= ops.size()) {
    // The payload text is the topic.
    if (!isUtf8(payload)) return 0;
    adapter.handleEnvelope(session, mx::ws::WsEnvelope{"f", "subscribe", payload, ""}, store);
    MX_FUZZ_CHECK(!session->sent.empty());
    return 0;
  }
  const std::string& op = ops[data[0]];
  adapter.handleEnvelope(session, mx::ws::WsEnvelope{"f", "request", op, payload}, store);
  MX_FUZZ_CHECK(session->sent.size() == 1);
  const auto reply = nlohmann::json::parse(session->sent.back(), nullptr, false);
  const std::string expectedOp = op == "device/details/request" ? "device/details" : op;
  MX_FUZZ_CHECK(reply.is_object() && reply.value("id", "") == "f" &&
                reply.value("op", "") == expectedOp);
  // Every demand request is released again, so nothing may stay held afterwards.
  adapter.onSessionClosed(session->id());
  MX_FUZZ_CHECK(adapter.demandsOf(session->id()).empty());
  return 0;
}
