#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "ApiDeviceFixture.h"
#include "DeviceNotFoundError.h"

namespace {

using mx::core::DeviceApiOV;
using mx::core::IpConfigTransport;
using mx::test::ApiWorld;
using mx::test::Links;
using nlohmann::json;
namespace model = org::openapitools::server::model;

json written(const model::CommandResponse& response) {
  json j;
  to_json(j, response);
  return j;
}

TEST(DeviceApiReplies, ReplyFormsAndStatuses) {
  struct Row {
    const char* name;
    model::CommandResponse response;
    json expected;
  };
  const Row rows[] = {
      {"negative status keeps its sign",
       DeviceApiOV::makeCommandResponse("error", -5, "m", "", false),
       {{"type", "error"}, {"status", "-5"}, {"message", "m"}, {"requestId", ""}}},
      {"deviceWillDisconnect false writes no key",
       DeviceApiOV::makeCommandResponse("success", 200, "m", "r", false),
       {{"type", "success"}, {"status", "200"}, {"message", "m"}, {"requestId", "r"}}},
      {"deviceWillDisconnect true",
       DeviceApiOV::commandSuccessResponse("r", true),
       {{"type", "success"},
        {"status", "200"},
        {"message", "Command executed successfully"},
        {"requestId", "r"},
        {"deviceWillDisconnect", true}}},
      {"pause error is 409",
       DeviceApiOV::commandResultResponse(
           Unexpected<CommandError>(DeviceError::PausedForFirmwareUpdate), true),
       {{"type", "error"},
        {"status", "409"},
        {"message", "Device communication is paused for a firmware update"},
        {"requestId", ""}}},
      {"device not found error is 400, not 404",
       DeviceApiOV::commandResultResponse(Unexpected<CommandError>(DeviceError::NotFound), false),
       {{"type", "error"}, {"status", "400"}, {"message", "Device not found"}, {"requestId", ""}}},
      {"RDM time-out is 400",
       DeviceApiOV::commandResultResponse(Unexpected<CommandError>(RdmError::Timeout), false),
       {{"type", "error"},
        {"status", "400"},
        {"message", "RDM request timed out"},
        {"requestId", ""}}},
      {"LLRP error is 400",
       DeviceApiOV::commandResultResponse(Unexpected<CommandError>(LlrpError::SendFailed), false),
       {{"type", "error"},
        {"status", "400"},
        {"message", "Failed to send LLRP command"},
        {"requestId", ""}}},
      {"partial success is a success",
       DeviceApiOV::commandResultResponse(CommandValue(PartialSuccess{"part-1"}), false),
       {{"type", "success"},
        {"status", "200"},
        {"message", "Command executed successfully"},
        {"requestId", "part-1"}}},
      {"paused reply",
       DeviceApiOV::pausedResponse(),
       {{"type", "error"},
        {"status", "409"},
        {"message", "Device communication is paused for a firmware update"},
        {"requestId", ""}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(written(row.response), row.expected);
  }
  EXPECT_EQ(DeviceApiOV::commandErrorStatus(ArtNetError::Timeout), 400);
  EXPECT_EQ(DeviceApiOV::commandErrorStatus(DeviceError::AlreadyPending), 400);
}

TEST(DeviceApiReplies, RejectedResponseReportsOnlyWithLoggerAndUiRecord) {
  for (const bool withLogger : {true, false}) {
    for (const bool withUiRecord : {true, false}) {
      SCOPED_TRACE(testing::Message() << "logger " << withLogger << " ui " << withUiRecord);
      ApiWorld w;
      if (!withLogger) w.controller.logger = nullptr;
      Links links;
      links.uiRecord = withUiRecord;
      w.setDevice(links);
      const model::CommandResponse reply = w.api.rejectedResponse(
          w.device, DevicePropertyType::dmxAddress, "summary text", "message text", "req-9", 403);
      EXPECT_EQ(written(reply), json({{"type", "error"},
                                      {"status", "403"},
                                      {"message", "message text"},
                                      {"requestId", ""}}));
      ASSERT_EQ(w.activity.events.size(), withLogger && withUiRecord ? 1u : 0u);
      if (w.activity.events.empty()) continue;
      const auto& event = std::get<PropertyChangeFailedEvent>(w.activity.events[0]);
      EXPECT_EQ(event.deviceId, ApiWorld::kId);
      EXPECT_EQ(event.property, DevicePropertyType::dmxAddress);
      EXPECT_EQ(event.summary, "summary text");
      EXPECT_EQ(event.details, "message text");
      EXPECT_EQ(event.requestId, "req-9");
      EXPECT_EQ(event.reason, "rejected");
    }
  }
}

TEST(DeviceApiHelpers, IpConfigTransport) {
  struct Row {
    std::optional<std::string> text;
    std::optional<IpConfigTransport> expected;
  };
  const Row rows[] = {
      {"ARTNET", IpConfigTransport::ArtNet},
      {"artnet", IpConfigTransport::ArtNet},
      {"LlRp", IpConfigTransport::Llrp},
      {"auto", IpConfigTransport::Auto},
      {"", IpConfigTransport::Auto},
      {std::nullopt, IpConfigTransport::Auto},
      {" llrp", std::nullopt},
      {"llrp ", std::nullopt},
      {"x", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text.value_or("<absent>"));
    std::string error;
    EXPECT_EQ(DeviceApiOV::parseIpConfigTransport(row.text, error), row.expected);
    EXPECT_EQ(error, row.expected ? "" : "Unsupported transport value for ipConfig");
  }
}

TEST(DeviceApiHelpers, TolvexOperationActivityNamesTheFirstMemberSet) {
  using Update = model::UpdateTolvexProperty;
  struct Row {
    std::function<void(Update&)> set;
    const char* action;
    const char* property;
  };
  const char* change = "api.device.property_change";
  const Row rows[] = {
      {[](Update& u) { u.setSettings({}); }, change, "settings"},
      {[](Update& u) { u.setDmxPorts({}); }, change, "dmx_ports"},
      {[](Update& u) { u.setDmxInputs({}); }, change, "dmx_inputs"},
      {[](Update& u) { u.setDmxMerge({}); }, change, "dmx_merge"},
      {[](Update& u) { u.setIpConfig({}); }, change, "ip_config"},
      {[](Update& u) { u.setNetworkPorts({}); }, change, "network_ports"},
      {[](Update& u) { u.setNetworkQoS({}); }, change, "network_qos"},
      {[](Update& u) { u.setNetworkVlan({}); }, change, "network_vlan"},
      {[](Update& u) { u.setNetworkIgmp({}); }, change, "network_igmp"},
      {[](Update& u) { u.setCueSettings({}); }, change, "cue_settings"},
      {[](Update& u) { u.setRunCue({}); }, "api.device.cue_run", "run_cue"},
      {[](Update& u) { u.setSaveCue({}); }, change, "save_cue"},
      {[](Update& u) { u.setCueOption({}); }, change, "cue_option"},
      {[](Update& u) { u.setLoadUserPreset({}); }, "api.device.preset_load", "load_user_preset"},
      {[](Update& u) { u.setLoadFactoryPreset({}); }, "api.device.preset_load",
       "load_factory_preset"},
      {[](Update& u) { u.setSaveUserPreset({}); }, change, "save_user_preset"},
      {[](Update& u) { u.setRemoteInputs({}); }, change, "remote_inputs"},
      {[](Update& u) { u.setRemoteInputSettings({}); }, change, "remote_input_settings"},
      {[](Update& u) { u.setOutputPorts({}); }, change, "output_ports"},
      {[](Update& u) { u.setEmergencyCue({}); }, change, "emergency_cue"},
      {[](Update& u) { u.setTestEmergencyCue(false); }, change, "test_emergency_cue"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.property);
    Update update;
    row.set(update);
    EXPECT_EQ(DeviceApiOV::tolvexOperationActivity(update),
              std::make_pair(std::string(row.action), std::string(row.property)));
  }
  EXPECT_EQ(DeviceApiOV::tolvexOperationActivity({}),
            std::make_pair(std::string(change), std::string("unknown")));
  // The table's order decides, not the order the members were set in.
  Update both;
  both.setSaveCue({});
  both.setRunCue({});
  EXPECT_EQ(DeviceApiOV::tolvexOperationActivity(both),
            std::make_pair(std::string("api.device.cue_run"), std::string("run_cue")));
}

TEST(DeviceApiHelpers, UploadChecksInOrder) {
  struct Row {
    const char* name;
    bool paused;
    bool tolvexEnabled;
    std::string deviceId;
    Links links;
    bool known;
    const char* status;  // null: allowed
    const char* message;
  };
  Links tolvexNode;
  tolvexNode.tolvex = true;
  Links readOnly = tolvexNode;
  readOnly.readOnly = true;
  Links recordOnly;
  recordOnly.tolvexRecord = true;
  Links rdmOnly;
  rdmOnly.rdm = true;
  const std::string id = ApiWorld::kId;
  const Row rows[] = {
      {"paused before the id is parsed", true, false, "not-a-uuid", tolvexNode, true, "409",
       "Device communication is paused for a firmware update"},
      {"Tolvex disabled", false, false, id, tolvexNode, true, "400", "TOLVEX protocol is disabled"},
      {"not a UUID", false, true, "not-a-uuid", tolvexNode, true, "400", "Invalid uuid"},
      {"no device", false, true, ApiWorld::kUnknownId, tolvexNode, true, "404", "Device not found"},
      {"read-only", false, true, id, readOnly, true, "403", "Device is in read-only mode"},
      {"Tolvex record without client", false, true, id, recordOnly, true, "400",
       "Tolvex connection is not currently available for this device"},
      {"another device", false, true, id, rdmOnly, true, "400",
       "Device does not support this operation"},
      {"allowed, braces and upper case", false, true, "{0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9}",
       tolvexNode, true, nullptr, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ApiWorld w;
    w.controller.paused = row.paused;
    w.controller.tolvexEnabled = row.tolvexEnabled;
    w.setDevice(row.links);
    auto answer = w.api.checkUploadAllowed(row.deviceId);
    if (row.status) {
      const auto* reply = std::get_if<model::CommandResponse>(&answer);
      ASSERT_NE(reply, nullptr);
      EXPECT_EQ(reply->getStatus(), row.status);
      EXPECT_EQ(reply->getMessage(), row.message);
      EXPECT_EQ(reply->getType(), "error");
      continue;
    }
    const auto* context = std::get_if<mx::core::UploadContext>(&answer);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->device.tolvexDevice, w.device.tolvexDevice);
    EXPECT_EQ(context->logContext.device_id, std::optional<std::string>(ApiWorld::kId));
    ASSERT_TRUE(context->logContext.request_id);
    EXPECT_TRUE(StringFunctions::parseUuid(*context->logContext.request_id));
    // Each upload gets its own request id.
    auto again = w.api.checkUploadAllowed(row.deviceId);
    EXPECT_NE(std::get<mx::core::UploadContext>(again).logContext.request_id,
              context->logContext.request_id);
    EXPECT_EQ(w.controller.operations(),
              (std::vector<std::string>{"ensureTolvexTransport", "ensureTolvexTransport"}));
  }
}

TEST(DeviceApiHelpers, ResolutionThrowsForAnUnknownDevice) {
  ApiWorld w;
  w.setDevice({});
  EXPECT_EQ(w.api.resolveDeviceOrThrow(ApiWorld::kId).unifiedDevice, &w.world.unified);
  EXPECT_NO_THROW(w.api.requireDevice(ApiWorld::kId));
  for (const std::string& id : {std::string(ApiWorld::kUnknownId), std::string("not-a-uuid")}) {
    try {
      w.api.requireDevice(id);
      ADD_FAILURE() << "no throw for " << id;
    } catch (const mx::core::DeviceNotFoundError& error) {
      EXPECT_EQ(std::string(error.what()), "Device not found: " + id);
    }
  }
}

TEST(DeviceApiForwarding, TickAndEndpointDemandsPassThroughOnce) {
  ApiWorld w;
  EXPECT_EQ(&w.api.deviceController(), &w.controller);
  w.api.tick();
  EXPECT_EQ(w.controller.ticks, 1);
  const std::vector<tolvex::TolvexEndpoint> pages = {tolvex::TolvexEndpoint::Cues,
                                                     tolvex::TolvexEndpoint::DmxPorts};
  w.controller.endpointAnswer = false;
  EXPECT_FALSE(
      w.api.requestTolvexEndpoints("dev-1", pages, tolvex::EndpointDemandPriority::Active));
  w.api.releaseTolvexEndpoints("dev-1", pages, tolvex::EndpointDemandPriority::Normal);
  ASSERT_EQ(w.controller.calls.size(), 2u);
  EXPECT_EQ(w.controller.calls[0].operation, "requestTolvexEndpoints");
  EXPECT_EQ(w.controller.calls[0].arguments, "dev-1 cues dmxPorts priority=1");
  EXPECT_EQ(w.controller.calls[1].operation, "releaseTolvexEndpoints");
  EXPECT_EQ(w.controller.calls[1].arguments, "dev-1 cues dmxPorts priority=0");
}

}  // namespace
