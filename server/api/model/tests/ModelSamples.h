#pragma once

// A full JSON sample of a model record, built from the record's own member list: every key
// present with a value unlike its default (numbers 7 and 2.5, true, the key's name as text, a
// list of one sample element, an enumeration's first real value). Reading a sample and writing
// the record back must give the sample again.
//
// New records are checked through their schema tables instead (ModelSchema.h and the group
// tables DeviceModelSchemas.h, TolvexModelSchemas.h), which are written from the records' key
// tables rather than from their member lists.

#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <vector>

#include "ActivityLogEntry.h"
#include "Device.h"
#include "TolvexSummary.h"

namespace mx::test::model {

using namespace org::openapitools::server::model;

template <class T>
struct IsEnumeration : std::false_type {};
template <>
struct IsEnumeration<NodeType> : std::true_type {};
template <>
struct IsEnumeration<ActivityLogEntryType> : std::true_type {};
template <>
struct IsEnumeration<ActivityLogEntryPriority> : std::true_type {};

template <class T>
struct Sample {
  static nlohmann::json make(const char* key) {
    if constexpr (std::is_same_v<T, std::string>) {
      return std::string(key) + " text";
    } else if constexpr (std::is_same_v<T, bool>) {
      return true;
    } else if constexpr (std::is_same_v<T, int32_t>) {
      return 7;
    } else if constexpr (std::is_same_v<T, int64_t>) {
      return 4294967295;  // beyond a 32-bit signed member
    } else if constexpr (std::is_same_v<T, double>) {
      return 2.5;
    } else if constexpr (std::is_same_v<T, JsonMap>) {
      return {{"7ff0:12c", {{"label", "Spot"}, {"port", 1}}}};
    } else {
      static_assert(IsEnumeration<T>::value, "a record without a sample");
      return std::string(T::kTexts[1]);
    }
  }
};

template <class T>
struct Sample<std::vector<T>> {
  static nlohmann::json make(const char* key) {
    return nlohmann::json::array({Sample<T>::make(key)});
  }
};

#define MX_SAMPLE_MEMBER(Type, Name, name) j[#name] = Sample<Type>::make(#name);
#define MX_REQUIRED_KEY(Type, Name, name) keys.push_back(#name);
#define MX_NO_KEY(Type, Name, name)

// Sample<Class> and RequiredKeys<Class>; a record's parts come before the record.
#define MX_MODEL_SAMPLE(Class, MEMBERS)              \
  template <>                                        \
  struct Sample<Class> {                             \
    static nlohmann::json make(const char*) {        \
      nlohmann::json j = nlohmann::json::object();   \
      MEMBERS(MX_SAMPLE_MEMBER, MX_SAMPLE_MEMBER)    \
      return j;                                      \
    }                                                \
    static std::vector<std::string> requiredKeys() { \
      std::vector<std::string> keys;                 \
      MEMBERS(MX_REQUIRED_KEY, MX_NO_KEY)            \
      return keys;                                   \
    }                                                \
  };

// Every record with a reader, parts first.
// clang-format off
#define MX_READABLE_MODELS(model) \
  model(Port, MX_PORT_MEMBERS) \
  model(ProtocolStatus, MX_PROTOCOL_STATUS_MEMBERS) \
  model(Sensor, MX_SENSOR_MEMBERS) \
  model(SlotInfo, MX_SLOT_INFO_MEMBERS) \
  model(DmxPersonality, MX_DMX_PERSONALITY_MEMBERS) \
  model(DeviceNetworkInterface, MX_DEVICE_NETWORK_INTERFACE_MEMBERS) \
  model(ActivityLogEntryMetadata, MX_ACTIVITY_LOG_ENTRY_METADATA_MEMBERS) \
  model(PropertyUpdateOperation, MX_PROPERTY_UPDATE_OPERATION_MEMBERS) \
  model(TolvexSummary, MX_TOLVEX_SUMMARY_MEMBERS) \
  model(TolvexNetworkQoS, MX_TOLVEX_NETWORK_QOS_MEMBERS) \
  model(TolvexNetworkVlan, MX_TOLVEX_NETWORK_VLAN_MEMBERS) \
  model(TolvexNetworkPort, MX_TOLVEX_NETWORK_PORT_MEMBERS) \
  model(TolvexNetworkIgmp, MX_TOLVEX_NETWORK_IGMP_MEMBERS) \
  model(TolvexNetworkIgmpGroup, MX_TOLVEX_NETWORK_IGMP_GROUP_MEMBERS) \
  model(TolvexNetworkPortStatus, MX_TOLVEX_NETWORK_PORT_STATUS_MEMBERS) \
  model(TolvexZR9NetworkConfig, MX_TOLVEX_ZR9_NETWORK_CONFIG_MEMBERS) \
  model(TolvexPreset, MX_TOLVEX_PRESET_MEMBERS) \
  model(TolvexCueStatus, MX_TOLVEX_CUE_STATUS_MEMBERS) \
  model(TolvexCue, MX_TOLVEX_CUE_MEMBERS) \
  model(TolvexCueSettings, MX_TOLVEX_CUE_SETTINGS_MEMBERS) \
  model(TolvexDeviceSettings, MX_TOLVEX_DEVICE_SETTINGS_MEMBERS) \
  model(TolvexDmxPort, MX_TOLVEX_DMX_PORT_MEMBERS) \
  model(TolvexDmxInput, MX_TOLVEX_DMX_INPUT_MEMBERS) \
  model(TolvexDmxMerge, MX_TOLVEX_DMX_MERGE_MEMBERS) \
  model(TolvexOutputPort, MX_TOLVEX_OUTPUT_PORT_MEMBERS) \
  model(TolvexIpConfig, MX_TOLVEX_IP_CONFIG_MEMBERS) \
  model(TolvexRemoteInput, MX_TOLVEX_REMOTE_INPUT_MEMBERS) \
  model(TolvexRemoteInputSettings, MX_TOLVEX_REMOTE_INPUT_SETTINGS_MEMBERS) \
  model(TolvexEmergencyCue, MX_TOLVEX_EMERGENCY_CUE_MEMBERS) \
  model(TolvexUserPreset, MX_TOLVEX_USER_PRESET_MEMBERS) \
  model(TolvexInfo, MX_TOLVEX_INFO_MEMBERS) \
  model(Device, MX_DEVICE_MEMBERS)
// clang-format on

MX_READABLE_MODELS(MX_MODEL_SAMPLE)
MX_MODEL_SAMPLE(ActivityLogEntry, MX_ACTIVITY_LOG_ENTRY_MEMBERS)

template <class T>
T readModel(const nlohmann::json& j) {
  T record;
  from_json(j, record);
  return record;
}

template <class T>
nlohmann::json writeModel(const T& record) {
  nlohmann::json j;
  to_json(j, record);
  return j;
}

// The sample of T with one key replaced (or removed, for a discarded value).
template <class T>
nlohmann::json sampleWith(const std::string& key, nlohmann::json value) {
  nlohmann::json j = Sample<T>::make("");
  if (value.is_discarded()) {
    j.erase(key);
  } else {
    j[key] = std::move(value);
  }
  return j;
}

template <class T>
nlohmann::json sampleWithout(const std::string& key) {
  return sampleWith<T>(key, nlohmann::json(nlohmann::json::value_t::discarded));
}

}  // namespace mx::test::model
