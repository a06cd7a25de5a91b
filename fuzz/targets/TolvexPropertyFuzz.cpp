// Device-family property bodies through the device route's binding into the Tolvex property
// operation, over the test fake of the device controller. The input either builds a body (one
// member, or several, each with a value made from the input, objects keyed from the parts'
// own key names) or is the body itself. Every answer must be a binding refusal without a
// controller call or a command reply; a request whose member count is not one is refused
// before anything is called; an accepted one made exactly one controller call.
//
// Input: byte 0 the device (bit 0 Tolvex client, 1 read-only, 2 no UI record, bits 3-4 the id:
// known, unknown, not a UUID, empty; bit 5 every call failing, bit 6 paused, bit 7 Tolvex
// disabled); byte 1 the mode (bit 7 raw body; else bit 6 several members, low bits the member
// or, with the next three bytes, the member set); the rest the values or the raw body.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "DeviceApi.h"
#include "FakeDeviceController.h"
#include "FuzzSupport.h"
#include "ResolvedDeviceFixture.h"
#include "RouteCall.h"
#include "TestDeviceAdapter.h"
#include "TolvexDevice.h"
#include "TolvexOperations.h"
#include "UIDevice.h"

namespace {

using nlohmann::json;

constexpr const char* kKeys[] = {
    "deviceName",    "deviceType",     "pinNumber",    "label",         "mergeMode",
    "ipAddress",     "subnetMask",     "gateway",      "isDhcp",        "ptNetPortActive",
    "ptNetPortName", "ptNetQosMode",   "ptNetVlanId",  "ptNetVlanName", "ptNetQueryIP",
    "cueNumber",     "resendEthernet", "presetNumber", "presetIndex",   "name",
    "index",         "inputPriority",  "universe",     "fadeOffTime",   "zr9"};

class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
  bool empty() const { return at_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

json value(Bytes& in, int depth) {
  const uint8_t kind = in.next();
  switch (kind % (depth > 0 ? 8 : 6)) {
    case 0:
      return nullptr;
    case 1:
      return bool(kind & 0x80);
    case 2:
      // Up to about 1.3e10 either way: beyond 32 bits, computed in 64.
      return int64_t(int8_t(in.next())) * (kind & 0x40 ? 100000000 : 1);
    case 3:
      return double(int8_t(in.next())) / 4;
    case 4:
      return std::string(in.next() % 5, char('0' + in.next() % 60));
    case 5:
      return "10.0.0." + std::to_string(in.next());
    case 6: {
      json array = json::array();
      for (int i = in.next() % 3; i > 0 && !in.empty(); --i) array.push_back(value(in, depth - 1));
      return array;
    }
    default: {
      json object = json::object();
      for (int i = in.next() % 5; i > 0 && !in.empty(); --i)
        object[kKeys[in.next() % std::size(kKeys)]] = value(in, depth - 1);
      return object;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t setup = data[0];
  const uint8_t mode = data[1];
  const auto operations = mx::core::tolvexOperations();

  std::string body;
  int members = -1;  // unknown for a raw body
  if (mode & 0x80) {
    body = std::string(mx::fuzz::textOf(data + 2, size - 2));
  } else {
    Bytes in(data + 2, size - 2);
    uint32_t set = 0;
    if (mode & 0x40) {
      set = (uint32_t(mode & 0x1f) | uint32_t(in.next()) << 5 | uint32_t(in.next()) << 13) &
            ((1u << operations.size()) - 1);
    } else {
      set = 1u << (mode % operations.size());
    }
    json object = json::object();
    for (size_t i = 0; i < operations.size(); ++i) {
      if (set & (1u << i)) object[operations[i].member] = value(in, 3);
    }
    members = int(object.size());
    body = object.dump();
  }

  mx::test::DeviceWorld world;
  ResolvedDevice device = world.resolve();
  if (setup & 0x01)
    device.tolvexDevice = std::make_shared<tolvex::TolvexDevice>("10.0.0.12", 80, "");
  if (!(setup & 0x04)) {
    device.uiDevice = std::make_shared<UIDevice>(mx::test::DeviceWorld::kUuidText);
    device.uiDevice->setReadOnly(setup & 0x02);
  }
  mx::test::FakeDeviceController controller;
  mx::test::RecordingActivityLogger activity;
  controller.logger = &activity;
  controller.paused = setup & 0x40;
  controller.tolvexEnabled = !(setup & 0x80);
  controller.resolver = [&](const std::string& id) {
    return StringFunctions::parseUuid(id) == mx::test::DeviceWorld::kUuid ? device
                                                                          : ResolvedDevice{};
  };
  if (setup & 0x20) {
    for (const char* name : {"setSettings",     "setDmxPorts",     "setDmxInputs",
                             "setDmxMerge",     "setIpConfig",     "setNetworkPorts",
                             "setNetworkQoS",   "setNetworkVlan",  "setNetworkIgmp",
                             "saveCueSettings", "runCue",          "saveCue",
                             "setCueOption",    "loadUserPreset",  "loadFactoryPreset",
                             "saveUserPreset",  "setRemoteInputs", "setRemoteInputSettings",
                             "setOutputPorts",  "setEmergencyCue", "testEmergencyCue"}) {
      controller.results.emplace(name,
                                 Unexpected<CommandError>(DeviceError::PausedForFirmwareUpdate));
    }
  }
  mx::core::DeviceApiOV api(controller, nullptr, nullptr, nullptr);
  mx::http::core::Router router;
  mx::http::DeviceApi::initPathRouting(router, std::make_shared<mx::test::DeviceAdapter>(api));

  const char* ids[] = {mx::test::DeviceWorld::kUuidText, "11111111-2222-4333-8444-555555555555",
                       "not-a-uuid", ""};
  const std::string id = ids[(setup >> 3) & 0x03];
  const auto answer =
      mx::http::testing::callRoute(router, mx::http::core::Method::Post,
                                   "/api/device/" + id + "/tolvex", "application/json", body);
  if (!answer.matched) {
    MX_FUZZ_CHECK(id.empty());
    return 0;
  }
  static const std::set<unsigned> kStatuses = {200, 400, 403, 404, 409};
  MX_FUZZ_CHECK(kStatuses.count(answer.status) == 1);
  const json reply = json::parse(answer.body, nullptr, false);
  MX_FUZZ_CHECK(reply.is_object() && reply.contains("status") && reply.contains("message"));
  if (reply["status"].is_number()) {
    // The binding refused the body: nothing ran.
    MX_FUZZ_CHECK(answer.status == 400 && controller.calls.empty());
    return 0;
  }
  MX_FUZZ_CHECK(reply["status"] == std::to_string(answer.status));
  if (members >= 0 && members != 1 && !controller.paused) {
    MX_FUZZ_CHECK(answer.status == 400);
    MX_FUZZ_CHECK(reply["message"] == "Exactly one Tolvex property operation is required");
  }
  if (answer.status == 200) {
    MX_FUZZ_CHECK(controller.calls.size() == 1 && reply["requestId"] != "");
    MX_FUZZ_CHECK(members < 0 || members == 1);
  } else {
    MX_FUZZ_CHECK(reply["requestId"] == "");
    MX_FUZZ_CHECK(controller.calls.size() <= 1);
  }
  if (id != mx::test::DeviceWorld::kUuidText) MX_FUZZ_CHECK(activity.events.empty());
  return 0;
}
