// The RDM sensors of a device: a refresh that makes every reading due now, and the recorded
// history of one sensor for a chart.

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "DeviceApiOV.h"
#include "INetworkManagers.h"
#include "StringFunctions.h"
#include "UnifiedDevice.h"

namespace mx::core {

namespace {
constexpr int kBadRequest = 400;
constexpr int kServerError = 500;
constexpr uint32_t kMaxSensorId = 255;
// Samples are stamped in 100-ns ticks.
constexpr int64_t kTicksPerMs = 10'000;
}  // namespace

DeviceApiOV::CommandResponse DeviceApiOV::deviceDeviceIdSensorsRefreshPost(
    const std::string& deviceId, bool allowPassiveTransport) {
  const ResolvedDevice device = resolveDeviceOrThrow(deviceId);
  const RdmUid uid = device.unifiedDevice->getId().getRdmUid();
  if (uid.isZero()) return commandErrorResponse(kBadRequest, "Device does not expose an RDM UID");
  if (networkManagers_ == nullptr) {
    return commandErrorResponse(kServerError, "Sensor refresh is unavailable");
  }
  networkManagers_->requestSensorRefresh(uid, allowPassiveTransport);
  return commandSuccessResponse(StringFunctions::generateUuidString(), false);
}

nlohmann::json DeviceApiOV::deviceDeviceIdSensorTimelineGet(const std::string& deviceId,
                                                            uint32_t sensorId) {
  const ResolvedDevice device = resolveDeviceOrThrow(deviceId);
  nlohmann::json samples = nlohmann::json::array();
  if (networkManagers_ == nullptr) return {{"samples", std::move(samples)}};
  if (sensorId > kMaxSensorId) {
    throw std::invalid_argument("sensorId must be between 0 and 255");
  }
  const RdmUid uid = device.unifiedDevice->getId().getRdmUid();
  if (uid.isZero()) return {{"samples", std::move(samples)}};
  for (const OVPollManager::SensorSample& sample :
       networkManagers_->sensorHistory(uid, uint8_t(sensorId))) {
    samples.push_back({{"timestampMs", sample.time / kTicksPerMs},
                       {"value", sample.value},
                       {"rawValue", sample.present},
                       {"lowestDetectedValue", sample.lowest},
                       {"highestDetectedValue", sample.highest},
                       {"recordedValue", sample.recorded}});
  }
  return {{"samples", std::move(samples)}};
}

}  // namespace mx::core
