#pragma once

// The two device-family image uploads behind the streamed upload routes. Each answers at once:
// accepted, the transfer to the node is queued and the pipeline keeps a copy of the file
// handle while it needs the file; refused, the reply says why. Only failures from below throw.

#include <memory>
#include <string>

#include "CommandResponse.h"
#include "TolvexUploadFile.h"

namespace mx::core {

class TolvexUploadApi {
 public:
  using UploadFile = std::shared_ptr<const TolvexUploadFile>;

  virtual ~TolvexUploadApi() = default;
  // The reply type is spelled out: DeviceApiOV has this interface beside its other base.
  virtual org::openapitools::server::model::CommandResponse uploadTolvexFirmwareFile(
      const std::string& deviceId, UploadFile file) = 0;
  virtual org::openapitools::server::model::CommandResponse uploadTolvexWebInterfaceFile(
      const std::string& deviceId, UploadFile file) = 0;
};

}  // namespace mx::core
