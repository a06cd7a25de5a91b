/*
 * Turns device events into entries of an activity log and stores them. onEvent passes an event to
 * buildEntry, where std::visit picks the EntryBuilder overload for its type; the overload supplies
 * type, priority, source, summary and metadata, and buildEntry adds a fresh id, the device id and
 * the time. persistLogEntry then hands the entry to the repository under the rig active at that
 * moment. The helpers ahead of the builder choose the entry type and word the summary from the
 * property and its old and new values.
 */
#include "DeviceActivityLogger.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "DeviceChanges.h"
#include "OVLogSession.h"
#include "OVLogging.h"
#include "PropertyUpdateTracker.h"
#include "StringFunctions.h"
#include "TimeText.h"

namespace {

using DPT = DevicePropertyType;

constexpr const char* kDiscovery = "DEVICE_DISCOVERY";
constexpr const char* kFirmware = "FIRMWARE_UPDATE";
constexpr const char* kConfiguration = "CONFIGURATION_CHANGE";
constexpr const char* kLabel = "LABEL_UPDATE";

// Works on the numeric values of the enum, so renumbering DevicePropertyType or inserting a value
// in the middle changes which entries count as configuration. The gaps matter too: 15 and 19 are
// configuration, while 16 to 18, 23, 27 and 28 end up as label updates in propertyEntryType.
bool isConfigurationProperty(DPT property) {
  const int32_t value = static_cast<int32_t>(property);
  return (value >= 4 && value <= 15) || (value >= 19 && value <= 22) ||
         (value >= 24 && value <= 26) || value == 29;
}

// User changes never count as firmware entries; detected and failed ones do.
const char* propertyEntryType(DPT property, bool firmwareCounts) {
  // With firmwareCounts false, these two properties go on to the range test below like the others.
  if (firmwareCounts &&
      (property == DPT::tolvexFirmwareUpdate || property == DPT::tolvexWebInterfaceUpdate)) {
    return kFirmware;
  }
  return isConfigurationProperty(property) ? kConfiguration : kLabel;
}

// An object with a non-empty "ip" string gives just that string. A missing, empty or non-string
// ip, or a value that isn't an object, falls back to the text of the whole value.
std::string ipText(const nlohmann::json& value) {
  if (value.is_object()) {
    auto ip = value.find("ip");
    if (ip != value.end() && ip->is_string() && !ip->get<std::string>().empty()) {
      return ip->get<std::string>();
    }
  }
  return StringFunctions::jsonValueToString(value);
}

// Words the summary for a changed property. Both values are turned into text up front, though
// several cases ignore them and return a fixed sentence. With the texts 1 and 17, dmxAddress gives
// "DMX address changed from 1 to 17".
std::string changeSummary(DPT property, const nlohmann::json& previous,
                          const nlohmann::json& next) {
  const std::string p = StringFunctions::jsonValueToString(previous);
  const std::string n = StringFunctions::jsonValueToString(next);
  switch (property) {
    case DPT::artnetLongName:
      return fmt::format("Name changed from \"{}\" to \"{}\"", p, n);
    case DPT::artnetPortName:
      return fmt::format("Port name changed from \"{}\" to \"{}\"", p, n);
    case DPT::rdmDeviceLabel:
      return fmt::format("Label changed from \"{}\" to \"{}\"", p, n);
    case DPT::dmxAddress:
      return fmt::format("DMX address changed from {} to {}", p, n);
    case DPT::dmxPersonality:
      return fmt::format("DMX personality changed from {} to {}", p, n);
    case DPT::dmxUniverse:
      return fmt::format("DMX universe changed from {} to {}", p, n);
    case DPT::portProtocol:
      return fmt::format("Port protocol changed from {} to {}", p, n);
    case DPT::artNetPort:
      return "Art-Net port configuration updated";
    case DPT::ipConfig:
      // Uses ipText instead of p and n, so that an object value shows only its address.
      return fmt::format("IP change requested from {} to {}", ipText(previous), ipText(next));
    case DPT::ipMode:
      // The new value alone decides here: {"dhcp": false} gives "DHCP disabled". A plain string,
      // or an object whose dhcp is absent or not a boolean, reaches the generic sentence. The type
      // check has to come before get<bool>, which throws on other types.
      if (next.is_object()) {
        auto dhcp = next.find("dhcp");
        if (dhcp != next.end() && dhcp->is_boolean()) {
          return dhcp->get<bool>() ? "DHCP enabled" : "DHCP disabled";
        }
      }
      return fmt::format("IP mode changed to {}", n);
    case DPT::tolvexSettings:
      return "Tolvex settings updated";
    case DPT::tolvexDmxPorts:
      return "DMX port configuration updated";
    case DPT::tolvexDmxInputs:
      return "DMX input configuration updated";
    case DPT::tolvexDmxMerge:
      return "DMX merge configuration updated";
    case DPT::tolvexIpConfig:
      return fmt::format("Tolvex IP changed from {} to {}", p, n);
    case DPT::tolvexNetworkPorts:
      return "Network port configuration updated";
    case DPT::tolvexNetworkQoS:
      return "Network QoS configuration updated";
    case DPT::tolvexNetworkVlan:
      return "Network VLAN configuration updated";
    case DPT::tolvexNetworkIgmp:
      return "Network IGMP configuration updated";
    case DPT::tolvexCueSettings:
      return "Cue settings updated";
    case DPT::tolvexSaveCue:
      return "Cue saved";
    case DPT::tolvexCueOption:
      return "Cue option updated";
    case DPT::tolvexSaveUserPreset:
      return "User preset saved";
    // Takes the properties with no case of their own, unknown among them, so a newly added
    // property still gets a readable summary.
    default:
      return fmt::format("Property changed from \"{}\" to \"{}\"", p, n);
  }
}

ActivityLogEntryMetadata propertyMetadata(DPT property) {
  ActivityLogEntryMetadata metadata;
  metadata.propertyName = std::string(PropertyUpdateTracker::propertyName(property));
  return metadata;
}

// Shared by user changes and detected ones: both keep the two values as text and count as a
// success.
ActivityLogEntryMetadata valueChangeMetadata(DPT property, const JsonValue& previous,
                                             const JsonValue& next) {
  ActivityLogEntryMetadata metadata = propertyMetadata(property);
  metadata.previousValue = StringFunctions::jsonValueToString(previous.get());
  metadata.newValue = StringFunctions::jsonValueToString(next.get());
  metadata.status = "success";
  return metadata;
}

ActivityLogEntryMetadata propertyWithMessage(DPT property, std::string message) {
  ActivityLogEntryMetadata metadata = propertyMetadata(property);
  metadata.message = std::move(message);
  return metadata;
}

ActivityLogEntryMetadata fileMetadata(DPT property, const std::string& fileName) {
  ActivityLogEntryMetadata metadata = propertyMetadata(property);
  // Without a file name the message keeps its default, so no empty text is assigned.
  if (!fileName.empty()) metadata.message = fileName;
  return metadata;
}

// The parts an event sets; the logger adds id, device and time.
struct EntryParts {
  // Type, priority and source are plain pointers, filled only with string literals or the
  // constants above, which live as long as the program. A pointer into a temporary string would
  // dangle by the time buildEntry reads it.
  const char* type;
  const char* priority;
  const char* source;
  std::string summary;
  std::optional<ActivityLogEntryMetadata> metadata;
  std::string requestId;
  std::string details;
};

// Has one overload for each alternative of the variant and no catch-all, so adding an event type
// to DeviceActivityEvent without an overload here fails to compile. The source is "system" for
// discovery events, detected changes and firmware or web interface updates, even though those
// updates carry a request id; the rest are "user".
struct EntryBuilder {
  EntryParts operator()(const DeviceDiscoveredEvent&) const {
    return {kDiscovery, "INFO", "system", "Device discovered", std::nullopt, {}, {}};
  }
  EntryParts operator()(const DeviceDisconnectedEvent&) const {
    ActivityLogEntryMetadata metadata;
    metadata.status = "error";
    metadata.message = "Device is no longer present in discovery";
    return {kDiscovery, "WARNING", "system", "Device disconnected", metadata, {}, {}};
  }
  EntryParts operator()(const DeviceReconnectedEvent&) const {
    ActivityLogEntryMetadata metadata;
    metadata.status = "success";
    metadata.message = "Device was rediscovered and restored";
    return {kDiscovery, "INFO", "system", "Device reconnected", metadata, {}, {}};
  }
  EntryParts operator()(const IdentifyEvent& e) const {
    return {kDiscovery,
            "INFO",
            "user",
            fmt::format("Identification {}", e.active ? "started" : "stopped"),
            std::nullopt,
            e.requestId,
            {}};
  }
  EntryParts operator()(const RdmChainReorderedEvent& e) const {
    ActivityLogEntryMetadata metadata;
    // The new order is kept as one text, the ids joined with commas. The order before it isn't
    // recorded.
    metadata.newValue = StringFunctions::joinStrings(e.orderedDeviceIds, ",");
    return {kConfiguration, "INFO", "user", "RDM chain reordered", metadata, e.requestId, {}};
  }
  EntryParts operator()(const PropertyChangedEvent& e) const {
    return {propertyEntryType(e.property, false),
            "INFO",
            "user",
            changeSummary(e.property, e.previousValue.get(), e.newValue.get()),
            valueChangeMetadata(e.property, e.previousValue, e.newValue),
            e.requestId,
            {}};
  }
  EntryParts operator()(const PropertyChangeDetectedEvent& e) const {
    // A summary given by the sender wins. logDeviceChanges sends its own with each event; other
    // senders may leave it empty and get the sentence a user change would have.
    std::string summary = e.summary.empty()
                              ? changeSummary(e.property, e.previousValue.get(), e.newValue.get())
                              : e.summary;
    return {propertyEntryType(e.property, true),
            "INFO",
            "system",
            std::move(summary),
            valueChangeMetadata(e.property, e.previousValue, e.newValue),
            {},
            {}};
  }
  EntryParts operator()(const DeviceRebootedEvent& e) const {
    return {
        kConfiguration, "WARNING", "user", "Device rebooted", propertyMetadata(DPT::tolvexReboot),
        e.requestId,    {}};
  }
  EntryParts operator()(const DeviceFactoryResetEvent& e) const {
    return {kConfiguration,
            "WARNING",
            "user",
            "Device factory reset",
            propertyMetadata(DPT::tolvexFactoryReset),
            e.requestId,
            {}};
  }
  EntryParts operator()(const RdmDeviceResetEvent& e) const {
    return {kConfiguration,
            "WARNING",
            "user",
            "Device reset (RDM)",
            propertyMetadata(DPT::rdmResetDevice),
            e.requestId,
            {}};
  }
  EntryParts operator()(const CueRunEvent& e) const {
    return {kConfiguration,
            "INFO",
            "user",
            "Cue executed",
            propertyWithMessage(DPT::tolvexRunCue, std::to_string(e.cueNumber)),
            e.requestId,
            {}};
  }
  EntryParts operator()(const UserPresetLoadedEvent& e) const {
    return {kConfiguration,
            "INFO",
            "user",
            "User preset loaded",
            propertyWithMessage(DPT::tolvexLoadUserPreset, std::to_string(e.presetNumber)),
            e.requestId,
            {}};
  }
  EntryParts operator()(const FactoryPresetLoadedEvent& e) const {
    return {kConfiguration,
            "INFO",
            "user",
            "Factory preset loaded",
            propertyWithMessage(DPT::tolvexLoadFactoryPreset, std::to_string(e.presetIndex)),
            e.requestId,
            {}};
  }
  EntryParts operator()(const FirmwareUpdatedEvent& e) const {
    return {kFirmware,
            "INFO",
            "system",
            "Firmware updated",
            fileMetadata(DPT::tolvexFirmwareUpdate, e.fileName),
            e.requestId,
            {}};
  }
  EntryParts operator()(const WebInterfaceUpdatedEvent& e) const {
    return {kFirmware,
            "INFO",
            "system",
            "Web interface updated",
            fileMetadata(DPT::tolvexWebInterfaceUpdate, e.fileName),
            e.requestId,
            {}};
  }
  EntryParts operator()(const PropertyChangeFailedEvent& e) const {
    ActivityLogEntryMetadata metadata = propertyMetadata(e.property);
    metadata.status = "error";
    // The details go into both the metadata message and the entry's details, with the reason
    // standing in only for the message. A reason of "timeout" with empty details gives priority
    // WARNING, message "timeout" and no details on the entry; another reason gives ERROR.
    metadata.message = e.details.empty() ? e.reason : e.details;
    return {propertyEntryType(e.property, true),
            e.reason == "timeout" ? "WARNING" : "ERROR",
            "user",
            e.summary,
            metadata,
            e.requestId,
            e.details};
  }
};

}  // namespace

DeviceActivityLogger::DeviceActivityLogger(IActivityLogRepository& repository, Clock clock,
                                           RigIdSource activeRigId)
    : repository_(&repository), clock_(std::move(clock)), activeRigId_(std::move(activeRigId)) {
  // An empty std::function throws when called, so both sources get a default here and the other
  // methods call them unchecked.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
  // Asks the session at each call, so a change of the active rig applies from the next stored
  // entry.
  if (!activeRigId_) activeRigId_ = [] { return OVLogging::LogSession::instance().activeRigId(); };
}

ActivityLogEntry DeviceActivityLogger::buildEntry(const DeviceActivityEvent& event) const {
  EntryParts parts = std::visit(EntryBuilder{}, event);
  ActivityLogEntry entry;
  entry.id = StringFunctions::generateUuidString();
  // The generic lambda compiles only because each alternative has a deviceId member; a new event
  // type needs one too.
  entry.deviceId = std::visit([](const auto& e) { return e.deviceId; }, event);
  // This is the time the entry is built, since the events carry no time of their own.
  entry.timestamp = formatIso8601Utc(clock_());
  entry.type = parts.type;
  entry.summary = std::move(parts.summary);
  entry.priority = parts.priority;
  entry.source = parts.source;
  // Empty texts are not assigned, so the request id and details keep their defaults for events
  // without them.
  if (!parts.requestId.empty()) entry.requestId = std::move(parts.requestId);
  if (!parts.details.empty()) entry.details = std::move(parts.details);
  entry.metadata = std::move(parts.metadata);
  return entry;
}

void DeviceActivityLogger::onEvent(DeviceActivityEvent event) {
  persistLogEntry(buildEntry(event));
}

// The caller isn't told about a failed insert: onEvent returns normally either way, and there is
// no retry.
void DeviceActivityLogger::persistLogEntry(const ActivityLogEntry& entry) {
  if (!repository_->insert(activeRigId_(), entry)) {
    OVLOG(4)
        .metadata("deviceId", entry.deviceId)
        .message("DeviceActivityLogger::persistLogEntry failed");
  }
}

// The leading :: is needed because inside the class the bare name finds this member, which hides
// the free function taking the extra logger argument. That function reports back through onEvent
// of this same object.
void DeviceActivityLogger::logDeviceChanges(const UIDevice& before, const UIDevice& after,
                                            const std::string& id) {
  ::logDeviceChanges(*this, before, after, id);
}
