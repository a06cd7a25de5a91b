// The device API over the real device controller, a live controller core and olad's dummy
// moving light in a second namespace: each accepted change answers 200 with the request id that
// commands.log (read by python3's json) then closes as succeeded, and ola_rdm_get shows it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "DeviceApiOV.h"
#include "DeviceControllerRig.h"
#include "OlaPeer.h"
#include "UnifiedDevice.h"
#include "UpdateDeviceNameRequest.h"
#include "UpdateDmxStartAddressRequest.h"

namespace {

using namespace std::chrono_literals;
using mx::test::AuditLine;
using mx::test::DeviceControllerRig;
using mx::test::trimmedOutput;
namespace model = org::openapitools::server::model;

TEST(DeviceApiOlaPeerTest, RdmNameAndStartAddressOfTheMovingLight) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("olad");
  MX_SKIP_WITHOUT_PROGRAM("ola_rdm_get");
  MX_SKIP_WITHOUT_PROGRAM("python3");
  DeviceControllerRig rig("da", 83);
  mx::test::OlaPeer ola(rig.peer());
  ola.patchChecked(mx::test::OlaPeer::kDummyDevice, 0, 1);
  ola.patchChecked(mx::test::OlaPeer::kArtNetDevice, 0, 1, /*input=*/true);
  const std::optional<RdmUid> light = mx::test::findMovingLight(ola);
  ASSERT_TRUE(light) << ola.log();
  rig.start();
  const std::optional<std::string> lightId =
      rig.waitForDevice([&](UnifiedDevice& d) { return d.getId().getRdmUid() == *light; }, 30s);
  ASSERT_TRUE(lightId) << ola.log();
  ResolvedDevice resolved;
  ASSERT_TRUE(mx::test::waitUntil(
      [&] {
        resolved = rig.device->resolveDevice(*lightId);
        return resolved.hasRdmInfo() && resolved.hasArtRdmRoute;
      },
      30s));
  const std::string uid = StringFunctions::rdmUidToString(*light);
  mx::core::DeviceApiOV api(*rig.device, nullptr, rig.managers.get(), rig.view.get());

  model::UpdateDeviceNameRequest name;
  name.setDeviceName("Marlix API name");
  name.setProtocol(model::DeviceNameProtocol(model::DeviceNameProtocol::eDeviceNameProtocol::RDM));
  const model::CommandResponse named = api.deviceDeviceIdDeviceNamePost(*lightId, name);
  EXPECT_EQ(named.getStatus(), "200") << named.getMessage();
  ASSERT_FALSE(named.getRequestId().empty());

  model::UpdateDmxStartAddressRequest address;
  address.setDmxStartAddress(45);
  const model::CommandResponse addressed = api.deviceDeviceIdDmxStartAddressPost(*lightId, address);
  EXPECT_EQ(addressed.getStatus(), "200") << addressed.getMessage();
  ASSERT_FALSE(addressed.getRequestId().empty());
  EXPECT_NE(addressed.getRequestId(), named.getRequestId());

  for (const std::string& id : {named.getRequestId(), addressed.getRequestId()}) {
    const std::optional<AuditLine> line = rig.waitForRequest(id, 15s);
    ASSERT_TRUE(line) << id;
    EXPECT_EQ(line->result, "succeeded") << id << ": " << line->errorMessage;
  }
  EXPECT_EQ(trimmedOutput(ola.rdmGet(1, uid, "device_label").output), "Marlix API name");
  const std::string shown = ola.rdmGet(1, uid, "dmx_start_address").output;
  EXPECT_NE(shown.find("45"), std::string::npos) << shown;

  // An RDM label holds 32 characters: 33 are refused before anything is sent.
  name.setDeviceName(std::string(33, 'x'));
  const model::CommandResponse refused = api.deviceDeviceIdDeviceNamePost(*lightId, name);
  EXPECT_EQ(refused.getStatus(), "400");
  EXPECT_EQ(refused.getMessage(),
            "deviceName is 33 bytes long; the device takes at most 32 bytes as an RDM label");
  EXPECT_EQ(trimmedOutput(ola.rdmGet(1, uid, "device_label").output), "Marlix API name");
}

}  // namespace
