// Client request bodies through the device API's changing operations, as the HTTP routes hand
// them over (read leniently: a failed read leaves the record as far as it was read), on a
// device whose links, read-only mark and id the input picks. Every answer must be a reply with
// one of the operation statuses, an error reply without request id, and nothing may throw.
//
// Input: byte 0 the links (bit 0 Sig-Net, 1 Tolvex client, 2 RDM, 3 LLRP, 4 Art-Net node,
// 5 Art-RDM route, 6 read-only, 7 no UI record); byte 1 the operation (low nibble), the device
// id (bits 4-5: known, unknown, not a UUID, empty), every command failing (bit 6), Tolvex
// disabled (bit 7); the rest the JSON body (the identify status as text).

#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "ArtNetRemoteDeviceInfo.h"
#include "BoundedJson.h"
#include "DeviceApiOV.h"
#include "FakeDeviceController.h"
#include "FuzzSupport.h"
#include "ResolvedDeviceFixture.h"
#include "TolvexDevice.h"
#include "UIDevice.h"

namespace {

namespace model = org::openapitools::server::model;
using nlohmann::json;

template <class Record>
Record readLeniently(const json& body) {
  Record record;
  if (!body.is_object()) return record;
  try {
    from_json(body, record);
  } catch (const std::exception&) {
  }
  return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t links = data[0];
  const uint8_t choice = data[1];
  const std::string_view rest = mx::fuzz::textOf(data + 2, size - 2);

  mx::test::DeviceWorld world;
  ArtNetRemoteDeviceInfo artNetNode;
  if (links & 0x04) world.addRdmRecord();
  if (links & 0x08) world.addLlrpTarget(IPv4::fromOctets(10, 0, 0, 7));
  if (links & 0x01) world.addSignet(signet::Tuid{}, 0);
  ResolvedDevice device = world.resolve({}, links & 0x20);
  if (links & 0x10) device.artNetNode = &artNetNode;
  if (links & 0x02)
    device.tolvexDevice = std::make_shared<tolvex::TolvexDevice>("10.0.0.12", 80, "");
  if (!(links & 0x80)) {
    device.uiDevice = std::make_shared<UIDevice>(mx::test::DeviceWorld::kUuidText);
    device.uiDevice->setReadOnly(links & 0x40);
    std::vector<UIDevice::Port> ports(4);
    for (uint16_t i = 0; i < ports.size(); ++i) ports[i].setIndex(i);
    device.uiDevice->setPorts(ports);
  }

  mx::test::FakeDeviceController controller;
  mx::test::RecordingActivityLogger activity;
  controller.logger = &activity;
  controller.tolvexEnabled = !(choice & 0x80);
  controller.resolver = [&](const std::string& id) {
    return StringFunctions::parseUuid(id) == mx::test::DeviceWorld::kUuid ? device
                                                                          : ResolvedDevice{};
  };
  if (choice & 0x40) {
    const CommandResult failed = Unexpected<CommandError>(DeviceError::InvalidParameter);
    for (const char* operation :
         {"setLongName", "setArtNetPort", "setIpAndSubnet", "enableDhcp", "setIpAndSubnetArtNet",
          "enableDhcpArtNet", "setIpAndSubnetLlrp", "enableDhcpLlrp", "identify", "setDeviceName",
          "setDeviceLabel", "setDmxStartAddress", "setDmxPersonality", "resetDevice", "setSettings",
          "rebootDevice", "factoryResetDevice"}) {
      controller.results.emplace(operation, failed);
    }
  }
  mx::core::DeviceApiOV api(controller, nullptr, nullptr, nullptr);

  const char* ids[] = {mx::test::DeviceWorld::kUuidText, "11111111-2222-4333-8444-555555555555",
                       "not-a-uuid", ""};
  const std::string id = ids[(choice >> 4) & 0x03];
  const json body = mx::parseJsonOrDiscarded(rest);

  model::CommandResponse reply;
  switch (choice & 0x0f) {
    case 0:
      reply =
          api.deviceDeviceIdDeviceNamePost(id, readLeniently<model::UpdateDeviceNameRequest>(body));
      break;
    case 1:
      reply = api.deviceDeviceIdDmxStartAddressPost(
          id, readLeniently<model::UpdateDmxStartAddressRequest>(body));
      break;
    case 2:
      reply = api.deviceDeviceIdDmxPersonalityPost(
          id, readLeniently<model::UpdateDmxPersonalityRequest>(body));
      break;
    case 3:
      reply = api.deviceDeviceIdIdentifyStatusPost(id, std::string(rest));
      break;
    case 4:
      reply = api.deviceDeviceIdIpConfigPost(
          id, readLeniently<model::DeviceDeviceIdIpConfigPost_request>(body));
      break;
    case 5:
      reply = api.deviceDeviceIdArtnetPortPost(id, readLeniently<model::ArtNetPortUpdate>(body));
      break;
    case 6:
      reply = api.deviceDeviceIdFactoryResetPost(id);
      break;
    case 7:
      reply = api.deviceDeviceIdRebootPost(id);
      break;
    default:
      reply = api.deviceDeviceIdFirmwareUpdatePost(id);
      break;
  }

  static const std::set<std::string> statuses = {"200", "400", "403", "404", "409"};
  MX_FUZZ_CHECK(statuses.count(reply.getStatus()) == 1);
  MX_FUZZ_CHECK((reply.getType() == "success") == (reply.getStatus() == "200"));
  MX_FUZZ_CHECK(reply.getType() == "success" ? !reply.getRequestId().empty()
                                             : reply.getRequestId().empty());
  MX_FUZZ_CHECK(!reply.getMessage().empty());
  // A refusal for a device the id does not name leaves no entry.
  if (id != mx::test::DeviceWorld::kUuidText) MX_FUZZ_CHECK(activity.events.empty());
  return 0;
}
