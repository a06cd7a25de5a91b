#pragma once

// One RDM device behind the device API for file transfer: a fresh RDM record so that the API
// finds its UID, and network managers whose Art-RDM sends reach the device's own RDM engine
// with its file-transfer responder, answers coming back through the response listener from the
// managers' responder thread.

#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "DeviceApiOV.h"
#include "FakeDeviceController.h"
#include "FtcMessages.h"
#include "FtcNetworkManagers.h"
#include "ResolvedDeviceFixture.h"
#include "UIDevice.h"

namespace mx::test {

inline FtcFileEntry ftcFile(uint8_t id, uint32_t capabilities, const char* description,
                            const char* suffix = "bin") {
  FtcFileEntry file;
  file.fileId = id;
  file.capabilities = capabilities;
  file.description = {};
  std::strncpy(file.description.data(), description, file.description.size());
  file.suffix = {};
  std::strncpy(file.suffix.data(), suffix, file.suffix.size());
  return file;
}

// The device's side: its RDM engine answering requests addressed to its UID.
class FtcResponderDevice {
 public:
  explicit FtcResponderDevice(const RdmUid& uid) { table_.setLocalUid(uid); }
  FtcResponderState& ftc() { return table_.getLocalDevice()->ftc; }
  // The listed parameters answer NACK UNKNOWN_PID, as on a device that lacks them.
  void blockPids(std::vector<uint16_t> pids) { table_.setBlockedPids(std::move(pids)); }
  std::vector<RdmFrame> answer(std::span<const uint8_t> request) {
    RdmFrame reply;
    RdmDispatchResult result;
    result.response = &reply;
    if (!engine_.handleRequest(request, result, RdmTransport::ART_RDM)) return {};
    return {reply};
  }

 private:
  OVConfig config_;
  rdm_test::ManualProcessClock clock_;
  RdmDeviceInfoManager table_;
  RdmControllerManager engine_{table_, clock_, config_};
};

struct FtcWorldOptions {
  bool managers = true;
  bool rdmRecord = true;
  std::string deviceName = "";
  bool uiRecord = true;
};

class FtcWorld {
 public:
  static constexpr const char* kId = DeviceWorld::kUuidText;
  static constexpr const char* kUnknownId = "11111111-2222-4333-8444-555555555555";

  explicit FtcWorld(const FtcWorldOptions& options = {}) : responder(world.uid) {
    if (options.rdmRecord) world.addRdmRecord();
    device = world.resolve();
    if (options.uiRecord) {
      device.uiDevice = std::make_shared<UIDevice>(kId);
      device.uiDevice->setDeviceName(options.deviceName);
    }
    controller.resolver = [this](const std::string& id) {
      return id == kId ? device : ResolvedDevice{};
    };
    managers.device = [this](std::span<const uint8_t> request, size_t) {
      return responder.answer(request);
    };
    api = std::make_unique<core::DeviceApiOV>(controller, nullptr,
                                              options.managers ? &managers : nullptr, nullptr);
  }

  // Every document the API publishes, in order; safe from the transfer thread.
  void recordProgress() {
    api->setJsonPublisher([this](const nlohmann::json& document) {
      std::lock_guard lock(mutex_);
      progress_.push_back(document);
    });
  }
  std::vector<nlohmann::json> progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
  }
  // The PIDs of the requests sent so far ("S" before a SET's).
  std::vector<std::string> sentPids() const {
    std::vector<std::string> out;
    for (const auto& frame : managers.sent()) {
      if (frame.size() < rdm::RDM_HEADER_LENGTH) continue;
      char text[16];
      std::snprintf(text, sizeof(text), "%s%04x",
                    frame[rdm::RDM_OFFSET_COMMAND_CLASS] == rdm::SET_COMMAND ? "S" : "",
                    readRdmUint16(frame, rdm::RDM_OFFSET_PARAMETER_ID));
      out.push_back(text);
    }
    return out;
  }

  DeviceWorld world;
  FakeDeviceController controller;
  FtcResponderDevice responder;  // before the managers: their thread calls it
  FtcNetworkManagers managers{true};
  ResolvedDevice device;
  std::unique_ptr<core::DeviceApiOV> api;

 private:
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> progress_;
};

}  // namespace mx::test
