// The web UI's device and sensor routes and the devices document.

#include <limits>
#include <nlohmann/json.hpp>

#include "RdmConfigNames.h"
#include "RdmParameterId.h"
#include "ResponderApp.h"
#include "ResponderConfigWriteBack.h"
#include "SensorDefinition.h"
#include "SimulatedSensors.h"

using nimbrel::webui::AuthResponse;
using Json = nlohmann::json;

namespace {

constexpr const char* kUnknownDevice = "Unknown device";

Json uidJson(const RdmUid& uid) {
  return {{"manufacturer", uid.manufacturerId}, {"device_id", uid.deviceId}};
}

// Names of the device's disabled PIDs in its stored order.
Json disabledPidNames(RdmDeviceInfoManager& devices) {
  Json names = Json::array();
  for (uint16_t pid : devices.blockedPids())
    names.push_back(rdmParameterName(rdm::RDMParameterID(pid)));
  return names;
}

// The device's record fields both documents share.
void addRecordFields(Json& out, const RdmDevice& record) {
  // Both callers run this inside the table's `withLock`, which keeps the fields consistent with
  // each other.
  out["device_label"] = rdmLabelText(record.deviceLabel);
  out["manufacturer_label"] = rdmLabelText(record.manufacturerLabel);
  out["model_description"] = rdmLabelText(record.modelDescription);
  out["identify"] = record.identify != 0;
  out["dmx_start_address"] = record.dmxStartAddress;
  out["dmx_footprint"] = record.dmxFootprint;
  out["personality_count"] = record.personalityCount;
  out["current_personality"] = record.currentPersonality;
}

Json universeOf(const ResponderConfig& config, uint8_t port) {
  // Ports count from 1: port 1 reads ports[0]. Port 0 and a port beyond the configured list give
  // JSON null.
  if (port == 0 || port > config.artNet.ports.size()) return nullptr;
  return config.artNet.ports[port - 1].universe;
}

// The parser stores a literal such as 5 as unsigned, while -1 and 5.0 get other number types and
// are refused.
bool isNonNegativeInteger(const Json& value) { return value.is_number_unsigned(); }

// The configured sensor forced to `value` (clamped into its range), in the configuration and
// in the live record; false when the device has no such sensor.
bool applySensorOverride(uint8_t number, int64_t value, ResponderConfig::RdmDevice& config,
                         RdmDeviceInfoManager& live) {
  ResponderConfig::Sensor* sensor = nullptr;
  for (ResponderConfig::Sensor& entry : config.sensors) {
    if (entry.number == number) {
      sensor = &entry;
      break;
    }
  }
  if (sensor == nullptr) return false;
  // With a range of -100 to 500, a request for 900 stores 500. The narrowing comes after the
  // clamp, and the clamp needs a minimum that isn't above the maximum.
  const auto v = int16_t(std::clamp<int64_t>(value, sensor->rangeMinimum, sensor->rangeMaximum));
  sensor->presentValue = v;
  sensor->lowestDetectedValue = std::min(sensor->lowestDetectedValue, v);
  sensor->highestDetectedValue = std::max(sensor->highestDetectedValue, v);
  // Whatever simulation was configured is replaced by a constant of the same value, so the
  // sensor's settings agree with the forced reading.
  sensor->simulation.type = ResponderConfig::SensorSimulationType::Constant;
  sensor->simulation.value = v;
  // The live record gets the same value and its own extremes are widened separately. If it lacks
  // the sensor, the configuration change still counts as success.
  live.withLock([&] {
    if (SensorDefinition* record = live.getLocalDevice()->sensors.findValue(number)) {
      record->presentValue = v;
      record->lowestValue = std::min(record->lowestValue, v);
      record->highestValue = std::max(record->highestValue, v);
    }
  });
  return true;
}

}  // namespace

void storeRdmLabel(RdmLabel& field, std::string_view text) {
  // Zeroing first leaves no tail of a longer old label. Text beyond the field's size is cut, and a
  // label that fills the field has no terminator.
  field.fill('\0');
  std::copy_n(text.data(), std::min(text.size(), field.size()), field.data());
}

std::string ResponderApp::devicesDocument() {
  Json devices = Json::array();
  std::lock_guard lock(downstreamMutex_);
  for (const std::unique_ptr<DownstreamDevice>& device : downstreamDevices_) {
    Json entry;
    entry["uid"] = uidJson(device->devices->localUid());
    entry["port"] = device->port;
    entry["universe"] = universeOf(config_, device->port);
    entry["disabled_pids"] = disabledPidNames(*device->devices);
    entry["disabled_pids_overridden"] = device->hasOwnDisabledPids;
    // The table's lock is taken inside downstreamMutex_, the same order as in the change routes;
    // taking them the other way round elsewhere could deadlock.
    device->devices->withLock([&] {
      const RdmDevice& record = *device->devices->getLocalDevice();
      addRecordFields(entry, record);
      entry["software_version_label"] = rdmLabelText(record.softwareVersionLabel);
      Json personalities = Json::array();
      // The counter is wider than a byte on purpose: with a count of 255, a uint8_t would wrap to
      // 0 and the loop wouldn't end.
      for (unsigned i = 1; i <= record.personalityCount; ++i) {
        // Descriptions are keyed from 0 while personalities count from 1, so personality 1 is
        // found under key 0. One without a description is still listed, with an empty label and
        // footprint 0.
        auto found = record.personalityDescriptions.find(uint8_t(i - 1));
        const bool known = found != record.personalityDescriptions.end();
        personalities.push_back(
            {{"index", i},
             {"label", known ? rdmLabelText(found->second.description) : std::string()},
             {"dmx_footprint", known ? found->second.footprint : 0}});
      }
      entry["personalities"] = std::move(personalities);
    });
    devices.push_back(std::move(entry));
  }
  // Uses the configuration file's serializer because it replaces broken UTF-8, which a label set
  // from outside may contain, where a plain dump would throw.
  return configFileText(Json{{"devices", std::move(devices)}});
}

Json ResponderApp::sensorsDocument() {
  Json devices = Json::array();
  // A null `downstream` stands for the main device, which has the id "root", no port and no
  // universe. `entry` must be the configuration of the same device as `table`, since sensors are
  // matched between the two by number.
  auto deviceJson = [&](RdmDeviceInfoManager& table, const ResponderConfig::RdmDevice& entry,
                        const DownstreamDevice* downstream) {
    const RdmUid uid = table.localUid();
    Json out;
    out["id"] = downstream != nullptr ? rdmUidUpperText(uid) : "root";
    out["role"] = downstream != nullptr ? "simulated" : "responder";
    out["uid"] = uidJson(uid);
    out["uid"]["key"] = rdmUidUpperText(uid);
    out["port"] = downstream != nullptr ? Json(downstream->port) : Json(nullptr);
    out["universe"] = downstream != nullptr ? universeOf(config_, downstream->port) : Json(nullptr);
    out["disabled_pids"] = disabledPidNames(table);
    out["disabled_pids_overridden"] = downstream != nullptr && downstream->hasOwnDisabledPids;
    Json sensors = Json::array();
    table.withLock([&] {
      const RdmDevice& record = *table.getLocalDevice();
      addRecordFields(out, record);
      // The configuration decides which sensors appear and in what order; the live record is
      // looked up for each and may have none.
      for (const ResponderConfig::Sensor& sensor : entry.sensors)
        sensors.push_back(sensorToJson(sensor, record.sensors.findValue(sensor.number)));
    });
    out["sensors"] = std::move(sensors);
    devices.push_back(std::move(out));
  };
  // With RDM off the reply is still a valid document, with "enabled" false and an empty device
  // list.
  if (config_.rdmEnabled) {
    std::lock_guard lock(downstreamMutex_);
    deviceJson(rdmDevices_, config_.rdmDevice, nullptr);
    // Configured entries and live devices are paired by one running index over all ports, so
    // downstreamDevices_ must keep configuration order. If the first port has two entries, the
    // second port's first entry is index 2. Entries beyond the live list are left out.
    size_t index = 0;
    for (const ResponderConfig::ArtNetPort& port : config_.artNet.ports) {
      for (const ResponderConfig::RdmDevice& entry : port.rdmDevices) {
        if (index < downstreamDevices_.size()) {
          deviceJson(*downstreamDevices_[index]->devices, entry, downstreamDevices_[index].get());
        }
        ++index;
      }
    }
  }
  return {{"enabled", config_.web.enabled && config_.rdmEnabled}, {"devices", std::move(devices)}};
}

// The caller must hold downstreamMutex_ for as long as it uses the pointer. The text has to match
// the upper-case form exactly, so a UID in lower-case hex finds nothing.
ResponderApp::DownstreamDevice* ResponderApp::findDownstreamLocked(const std::string& text) {
  for (const std::unique_ptr<DownstreamDevice>& device : downstreamDevices_) {
    if (rdmUidUpperText(device->devices->localUid()) == text) return device.get();
  }
  return nullptr;
}

bool ResponderApp::persistDisabledPids(const RdmUid& uid,
                                       const std::optional<std::vector<std::string>>& names) {
  // Held across the whole read, change and write, so that another holder of the mutex can't slip
  // its own write in between.
  std::lock_guard lock(configFileMutex_);
  return persistDisabledPidsInFile(config_.configPath, uid, names);
}

std::optional<AuthResponse> ResponderApp::handleSensorsApi(const std::string& method,
                                                           const std::string& path,
                                                           const std::string& body) {
  // No value means the path belongs to another handler. From here on every request gets an answer,
  // so an unknown path below the prefix ends in the 405.
  if (!path.starts_with("/api/sensors")) return std::nullopt;
  if (method == "GET" && path == "/api/sensors") return jsonReply(200, sensorsDocument());
  if (method != "PUT" || path != "/api/sensors/override")
    return jsonErrorReply(405, "Method Not Allowed");
  if (!config_.rdmEnabled) return jsonErrorReply(409, "RDM sensors are disabled by configuration");
  const Json request = Json::parse(body, nullptr, false);
  if (request.is_discarded()) return jsonErrorReply(400, "Invalid JSON body");
  // Each `contains` has to stand before its lookup, because [] on a const object with a missing
  // key is undefined. The value may be negative, the sensor number may not.
  if (!request.is_object() || !request.contains("device_id") || !request["device_id"].is_string() ||
      !request.contains("sensor") || !isNonNegativeInteger(request["sensor"]) ||
      !request.contains("value") || !request["value"].is_number_integer())
    return jsonErrorReply(400, "Expected device_id, sensor and value");
  const Json& valueJson = request["value"];
  // The two integer kinds are tested separately: 18446744073709551615 read as int64_t would turn
  // into -1 and pass as a small number. What remains lies within -2147483648 to 2147483647.
  const bool valueFits =
      valueJson.is_number_unsigned()
          ? valueJson.get<uint64_t>() <= uint64_t(std::numeric_limits<int32_t>::max())
          : valueJson.get<int64_t>() >= std::numeric_limits<int32_t>::min();
  if (!valueFits || request["sensor"].get<uint64_t>() >= 256)
    return jsonErrorReply(400, "Invalid sensor number or value");
  const std::string id = request["device_id"].get<std::string>();
  const auto number = uint8_t(request["sensor"].get<uint64_t>());
  const int64_t value = valueJson.get<int64_t>();

  // Set by the device thread's step: 404 for an unknown device, -404 for a known device without
  // that sensor. Both go out as HTTP 404 with different texts.
  int status = 200;
  const bool ran = runOnDeviceThread([&] {
    std::lock_guard lock(downstreamMutex_);
    RdmDeviceInfoManager* table = nullptr;
    ResponderConfig::RdmDevice* entry = nullptr;
    // The main device answers to two names, "root" and its UID text; `sensorsDocument` gives out
    // the first as its id.
    if (id == "root" || id == rdmUidUpperText(rdmDevices_.localUid())) {
      table = &rdmDevices_;
      entry = &config_.rdmDevice;
    } else {
      // Same running index as in `sensorsDocument`, so the live table and its configuration entry
      // are found together. The index keeps counting after a hit, and the null test lets the first
      // match win.
      size_t index = 0;
      for (ResponderConfig::ArtNetPort& port : config_.artNet.ports) {
        for (ResponderConfig::RdmDevice& candidate : port.rdmDevices) {
          if (table == nullptr && index < downstreamDevices_.size() &&
              rdmUidUpperText(downstreamDevices_[index]->devices->localUid()) == id) {
            table = downstreamDevices_[index]->devices.get();
            entry = &candidate;
          }
          ++index;
        }
      }
    }
    if (table == nullptr) {
      status = 404;
    } else if (!applySensorOverride(number, value, *entry, *table)) {
      status = -404;
    }
  });
  if (!ran) return jsonErrorReply(503, "Device is not responding");
  if (status == 404) return jsonErrorReply(404, kUnknownDevice);
  if (status == -404) return jsonErrorReply(404, "Unknown sensor");
  // Built after the step above has released downstreamMutex_, which `sensorsDocument` takes
  // itself. The clamped value shows up here, so the client sees what was really stored.
  return jsonReply(200, sensorsDocument());
}

std::optional<AuthResponse> ResponderApp::handleDevicesApi(const std::string& method,
                                                           const std::string& path,
                                                           const std::string& body) {
  // The trailing slash matters: plain "/api/devices" isn't claimed here and goes back to the
  // caller with no value.
  if (!path.starts_with("/api/devices/")) return std::nullopt;
  const bool known = path == "/api/devices/identify" || path == "/api/devices/label" ||
                     path == "/api/devices/personality" || path == "/api/devices/rdm-pids";
  if (method != "PUT" || !known) return jsonErrorReply(405, "Method Not Allowed");
  const Json request = Json::parse(body, nullptr, false);
  if (request.is_discarded()) return jsonErrorReply(400, "Invalid JSON body");
  // A body that is valid JSON but no object, such as [1], isn't refused yet. It leaves hasId
  // false, and the chosen route then answers with its own 400 text.
  const bool hasId =
      request.is_object() && request.contains("device_id") && request["device_id"].is_string();
  const std::string id = hasId ? request["device_id"].get<std::string>() : std::string();
  // Gives null when the key is missing and also when there is no usable device_id, so one null
  // test per route covers both. A key that is present with JSON null gives a real pointer.
  auto field = [&](const char* key) -> const Json* {
    auto it = request.is_object() ? request.find(key) : request.end();
    return hasId && it != request.end() ? &*it : nullptr;
  };

  // One change to one downstream device, made on the device thread: `change` gives the
  // reply for a refusal, or nothing for success.
  auto changeDevice =
      [&](const std::function<std::optional<AuthResponse>(DownstreamDevice&)>& change) {
        std::optional<AuthResponse> refusal;
        const bool ran = runOnDeviceThread([&] {
          std::lock_guard lock(downstreamMutex_);
          DownstreamDevice* device = findDownstreamLocked(id);
          refusal = device == nullptr ? jsonErrorReply(404, kUnknownDevice) : change(*device);
        });
        if (!ran) return jsonErrorReply(503, "Device is not responding");
        // The document locks downstreamMutex_ itself, so it is built here, after the device step
        // has let go of the mutex.
        return refusal ? *refusal : jsonReply(200, Json::parse(devicesDocument()));
      };

  if (path == "/api/devices/identify") {
    const Json* identify = field("identify");
    if (identify == nullptr || !identify->is_boolean())
      return jsonErrorReply(400, "Expected device_id and identify");
    const bool on = identify->get<bool>();
    return changeDevice([&](DownstreamDevice& device) -> std::optional<AuthResponse> {
      device.devices->withLock([&] { device.devices->getLocalDevice()->identify = on ? 1 : 0; });
      return std::nullopt;
    });
  }
  if (path == "/api/devices/label") {
    const Json* label = field("device_label");
    if (label == nullptr || !label->is_string())
      return jsonErrorReply(400, "Expected device_id and device_label");
    const std::string text = label->get<std::string>();
    // size() counts bytes, so a letter that takes two bytes in UTF-8 uses up two of the 32.
    if (text.size() > 32) return jsonErrorReply(400, "device_label must be 32 characters or fewer");
    return changeDevice([&](DownstreamDevice& device) -> std::optional<AuthResponse> {
      device.devices->withLock([&] {
        // The label has a second lock besides the table's. It is taken inside `withLock`, and code
        // that needs both must keep that order.
        std::lock_guard labelLock(RdmDevice::labelMutex());
        storeRdmLabel(device.devices->getLocalDevice()->deviceLabel, text);
      });
      return std::nullopt;
    });
  }
  if (path == "/api/devices/personality") {
    const Json* personality = field("personality");
    if (personality == nullptr || !isNonNegativeInteger(*personality))
      return jsonErrorReply(400, "Expected device_id and personality");
    const uint64_t wanted = personality->get<uint64_t>();
    // Checked before the device is looked up, so the later cast to uint8_t can't lose anything.
    // Zero is refused because personalities count from 1.
    if (wanted == 0 || wanted > 255) return jsonErrorReply(400, "Invalid personality");
    return changeDevice([&](DownstreamDevice& device) -> std::optional<AuthResponse> {
      return device.devices->withLock([&]() -> std::optional<AuthResponse> {
        RdmDevice& record = *device.devices->getLocalDevice();
        // The device's own limit can only be tested once it is found: with a count of 4, a request
        // for 5 is refused. Test and store share one lock, so the count can't change in between.
        if (wanted > record.personalityCount)
          return jsonErrorReply(400, "Personality out of range for this device");
        record.currentPersonality = uint8_t(wanted);
        return std::nullopt;
      });
    });
  }

  // rdm-pids
  const Json* pids = field("disabled_pids");
  if (pids == nullptr) return jsonErrorReply(400, "Expected device_id and disabled_pids");
  // Three cases differ: a missing key is an error, null drops the device's own list in favour of
  // the defaults, and an empty array is a list of its own that disables nothing.
  if (!pids->is_null() && !pids->is_array())
    return jsonErrorReply(400, "disabled_pids must be an array of PID names, or null");
  std::optional<std::vector<std::string>> names;
  if (pids->is_array()) {
    names.emplace();
    // The whole list is checked before anything is saved or applied, so one bad name leaves both
    // file and device unchanged.
    for (const Json& entry : *pids) {
      if (!entry.is_string()) return jsonErrorReply(400, "disabled_pids entries must be strings");
      const std::string name = entry.get<std::string>();
      const RdmPidName* known = findRdmPidName(name);
      if (known == nullptr || !known->mayBeDisabled)
        return jsonErrorReply(400, "Unknown or non-toggleable PID in disabled_pids: " + name);
      names->push_back(name);
    }
  }
  std::optional<RdmUid> uid;
  {
    // The file is keyed by the numeric UID, so it is fetched first. The lock ends with this block
    // and isn't held during the file write.
    std::lock_guard lock(downstreamMutex_);
    if (DownstreamDevice* device = findDownstreamLocked(id)) uid = device->devices->localUid();
  }
  if (!uid) return jsonErrorReply(404, kUnknownDevice);
  // The file first: a switch that could not be saved is not applied.
  if (!persistDisabledPids(*uid, names)) return jsonErrorReply(500, "Could not save config file");
  // Looks the device up again by its id, since the lock was released in between; a device gone by
  // then gives 404 although the file was already changed.
  return changeDevice([&](DownstreamDevice& device) -> std::optional<AuthResponse> {
    // True for an empty list as well: having a list, not its length, marks the override.
    device.hasOwnDisabledPids = names.has_value();
    applyDisabledPids(*device.devices, names ? *names : config_.defaultDisabledPids);
    return std::nullopt;
  });
}
