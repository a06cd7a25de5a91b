#pragma once

// The device core's transfer operations behind the adapter's interface. Only the wiring that
// builds the adapter includes this (it needs the whole JSON library).

#include <memory>
#include <nlohmann/json.hpp>

#include "RdmFileTransferHttp.h"

namespace mx::http {

// Any core with those operations (DeviceApiOV), shared with the jobs that run them.
template <class Core>
class RdmFileTransferCore final : public IRdmFileTransferCore {
 public:
  explicit RdmFileTransferCore(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  void requireDevice(const std::string& deviceId) override { core_->requireDevice(deviceId); }
  nlohmann::json deviceDeviceIdRdmFtcFileUploadPost(const std::string& deviceId,
                                                    std::uint8_t fileId,
                                                    std::span<const std::uint8_t> data) override {
    return core_->deviceDeviceIdRdmFtcFileUploadPost(deviceId, fileId, data);
  }
  void deviceDeviceIdRdmFtcFileDownloadGet(const std::string& deviceId, std::uint8_t fileId,
                                           std::span<const std::uint8_t> key,
                                           std::vector<std::uint8_t>& bytes,
                                           std::string& fileName) override {
    core_->deviceDeviceIdRdmFtcFileDownloadGet(deviceId, fileId, key, bytes, fileName);
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace mx::http
