#pragma once

// A device core and upload interface that record every call (operation, device id, the body
// as JSON) and answer what the test scripted: a command reply, a read result, or a throw.

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "DeviceApiOVBase.h"
#include "TolvexUploadApi.h"

namespace mx::test {

namespace fake_model = org::openapitools::server::model;

struct CoreCall {
  std::string operation;
  std::string deviceId;
  nlohmann::json argument;  // the body, the status text, or null
};

class FakeDeviceCore : public core::DeviceApiOVBase, public core::TolvexUploadApi {
 public:
  using UploadFile = core::TolvexUploadApi::UploadFile;

  // The reply of every command operation; its status text is what the test sets.
  fake_model::CommandResponse reply = make("200");
  // Runs first in every read and upload: a test throws from it.
  std::function<void()> failure;
  std::vector<ActivityLogEntry> activity;
  CuesResponse cues;
  // Whether the upload operations keep the handle they were given.
  bool keepUploads = true;
  fake_model::UpdateDeviceNameRequest lastDeviceName;

  static fake_model::CommandResponse make(const std::string& status) {
    fake_model::CommandResponse r;
    r.setType(status == "200" ? "success" : "error");
    r.setStatus(status);
    r.setMessage("scripted " + status);
    r.setRequestId("req-1");
    return r;
  }

  std::vector<CoreCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<UploadFile> uploads() const {
    std::lock_guard lock(mutex_);
    return uploads_;
  }
  void dropUploads() {
    std::lock_guard lock(mutex_);
    uploads_.clear();
  }

  std::vector<ActivityLogEntry> deviceDeviceIdActivityLogsGet(const std::string& id) override {
    note("activityLogs", id, nullptr);
    if (failure) failure();
    return activity;
  }
  CommandResponse deviceDeviceIdArtnetPortPost(const std::string& id,
                                               const fake_model::ArtNetPortUpdate& body) override {
    (void)body;
    return command("artnetPort", id, nullptr);
  }
  CuesResponse deviceDeviceIdCuesGet(const std::string& id) override {
    note("cues", id, nullptr);
    if (failure) failure();
    return cues;
  }
  DeviceDetails deviceDeviceIdDetailsGet(const std::string& id) override {
    note("details", id, nullptr);
    return {};
  }
  CommandResponse deviceDeviceIdDeviceNamePost(
      const std::string& id, const fake_model::UpdateDeviceNameRequest& body) override {
    lastDeviceName = body;
    return command("deviceName", id, nullptr);
  }
  CommandResponse deviceDeviceIdDmxPersonalityPost(
      const std::string& id, const fake_model::UpdateDmxPersonalityRequest& body) override {
    (void)body;
    return command("dmxPersonality", id, nullptr);
  }
  CommandResponse deviceDeviceIdDmxStartAddressPost(
      const std::string& id, const fake_model::UpdateDmxStartAddressRequest& body) override {
    (void)body;
    return command("dmxStartAddress", id, nullptr);
  }
  CommandResponse deviceDeviceIdFactoryResetPost(const std::string& id) override {
    return command("factoryReset", id, nullptr);
  }
  CommandResponse deviceDeviceIdFirmwareUpdatePost(const std::string& id) override {
    return command("firmwareUpdate", id, nullptr);
  }
  Device deviceDeviceIdGet(const std::string& id) override {
    note("device", id, nullptr);
    return {};
  }
  CommandResponse deviceDeviceIdIdentifyStatusPost(const std::string& id,
                                                   const std::string& status) override {
    return command("identify", id, status);
  }
  CommandResponse deviceDeviceIdIpConfigPost(
      const std::string& id, const fake_model::DeviceDeviceIdIpConfigPost_request& body) override {
    (void)body;
    return command("ipConfig", id, nullptr);
  }
  CommandResponse deviceDeviceIdRebootPost(const std::string& id) override {
    return command("reboot", id, nullptr);
  }

  CommandResponse uploadTolvexFirmwareFile(const std::string& id, UploadFile file) override {
    return upload("firmwareUpload", id, std::move(file));
  }
  CommandResponse uploadTolvexWebInterfaceFile(const std::string& id, UploadFile file) override {
    return upload("webInterfaceUpload", id, std::move(file));
  }

 private:
  void note(const std::string& operation, const std::string& id, nlohmann::json argument) {
    std::lock_guard lock(mutex_);
    calls_.push_back({operation, id, std::move(argument)});
  }
  CommandResponse command(const std::string& operation, const std::string& id,
                          nlohmann::json argument) {
    note(operation, id, std::move(argument));
    return reply;
  }
  CommandResponse upload(const std::string& operation, const std::string& id, UploadFile file) {
    note(operation, id,
         {{"fileName", file->fileName}, {"size", file->size}, {"path", file->path.string()}});
    if (failure) failure();
    if (keepUploads) {
      std::lock_guard lock(mutex_);
      uploads_.push_back(std::move(file));
    }
    return reply;
  }

  mutable std::mutex mutex_;
  std::vector<CoreCall> calls_;
  std::vector<UploadFile> uploads_;
};

}  // namespace mx::test
