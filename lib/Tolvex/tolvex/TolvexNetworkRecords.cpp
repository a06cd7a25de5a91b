/*
 * Turns the JSON of the switch pages into the record structs. Each record type has a table of rows
 * that name a JSON member, the rule for reading it and the struct member it goes to, and its
 * from_json hands that table to the shared readers in fields. The JSON library finds these
 * from_json overloads by argument type when a value is converted to a record. Port status differs
 * from the rest: its from_json first decides which of two shapes the element has and then reads
 * only the rows of that shape.
 */
#include "TolvexNetworkRecords.h"

#include <span>

#include "PortBitmask.h"
#include "TolvexFieldTable.h"

namespace tolvex {

namespace {

using fields::Field;
using fields::Rule;

// Member names must match the node's spelling exactly, capitals included, because JSON names are
// case sensitive.
const Field<NetworkPort> kNetworkPortFields[] = {
    {"ptNetPortActive", Rule::Plain, &NetworkPort::active},
    {"ptNetPortName", Rule::Text, &NetworkPort::name},
    {"ptNetPortRate", Rule::Plain, &NetworkPort::rate},
    {"ptNetPortDuplex", Rule::Plain, &NetworkPort::duplex},
    {"ptNetVlanTag", Rule::Plain, &NetworkPort::vlanTag},
    {"ptNetPseSupply", Rule::Plain, &NetworkPort::pseSupply},
    {"ptNetPseMode", Rule::Plain, &NetworkPort::pseMode},
    {"ptNetPseMaxWatt", Rule::Plain, &NetworkPort::pseMaxWatt},
};

// A port status element comes in the switch's own shape or, from some firmware, as a link
// report, recognised by any of its members. The first rows are the link shape, the others the
// switch's shape; an element is read by one of the two.
const Field<NetworkPortStatus> kNetworkPortStatusFields[] = {
    {"link_status", Rule::TextEquals, &NetworkPortStatus::portEnabled, "up"},
    {"speed", Rule::Plain, &NetworkPortStatus::portRate},
    {"duplex", Rule::TextEquals, &NetworkPortStatus::portDuplex, "full"},
    {"gtNetPortEn", Rule::Plain, &NetworkPortStatus::portEnabled},
    {"gtNetPortRate", Rule::Plain, &NetworkPortStatus::portRate},
    {"gtNetPortDuplex", Rule::Plain, &NetworkPortStatus::portDuplex},
    {"gtNetPseEn", Rule::Plain, &NetworkPortStatus::pseEnabled},
    {"gtNetPseMode", Rule::Plain, &NetworkPortStatus::pseMode},
    {"gtNetPseAllowWatts", Rule::Text, &NetworkPortStatus::pseAllowWatts},
    {"gtNetPseWatts", Rule::Text, &NetworkPortStatus::pseWatts},
};
// Must equal the number of link rows at the top of the table. A fourth link row added without
// raising it would be read as part of the switch's shape.
constexpr size_t kLinkShapeRows = 3;

// Both spans only point into the table above, so a row is edited there and nowhere else.
const std::span<const Field<NetworkPortStatus>> kLinkShape =
    std::span(kNetworkPortStatusFields).first(kLinkShapeRows);
const std::span<const Field<NetworkPortStatus>> kSwitchShape =
    std::span(kNetworkPortStatusFields).subspan(kLinkShapeRows);

// One link member is enough. An element with "speed" and "gtNetPortRate" counts as a link report,
// and its gt members are not read.
bool hasLinkShape(const nlohmann::json& value) {
  for (const auto& field : kLinkShape) {
    if (hasMember(value, field.member)) return true;
  }
  return false;
}

const Field<NetworkQoS> kNetworkQoSFields[] = {
    {"ptNetQosMode", Rule::Plain, &NetworkQoS::qosMode},
};

// idx goes to an optional, which keeps a missing index apart from index 0.
const Field<NetworkVlan> kNetworkVlanFields[] = {
    {"idx", Rule::PlainUnlessNull, &NetworkVlan::idx},
    {"ptNetVlanId", Rule::Plain, &NetworkVlan::vlanId},
    {"ptNetVlanName", Rule::Text, &NetworkVlan::vlanName},
    {"ptNetVlanColor", Rule::Plain, &NetworkVlan::vlanColor},
    {"ptNetDhcpServerEn", Rule::Plain, &NetworkVlan::dhcpServerEnabled},
    {"ptNetDhcpStartIP", Rule::DottedText, &NetworkVlan::dhcpStartIp},
    {"ptNetDhcpEndIP", Rule::DottedText, &NetworkVlan::dhcpEndIp},
    {"ptNetDhcpSubMask", Rule::DottedText, &NetworkVlan::dhcpSubnetMask},
    {"ptNetDhcpGateWay", Rule::DottedText, &NetworkVlan::dhcpGateway},
    {"ptNetIgmpQueryEn", Rule::Plain, &NetworkVlan::igmpQueryEnabled},
    {"ptNetIgmpSnoopEn", Rule::Plain, &NetworkVlan::igmpSnoopEnabled},
};

// Serves the current settings and the switch's defaults alike. autoConfig is optional so that a
// page without the member differs from one that gives 0.
const Field<NetworkIgmp> kNetworkIgmpFields[] = {
    {"ptNetIgmpAutoConfig", Rule::PlainIfPresent, &NetworkIgmp::autoConfig},
    {"ptNetQueryInterval", Rule::Plain, &NetworkIgmp::queryInterval},
    {"ptNetQueryMaxResponse", Rule::Plain, &NetworkIgmp::queryMaxResponse},
    {"ptNetQueryLastInterval", Rule::Plain, &NetworkIgmp::queryLastInterval},
    {"ptNetQueryLastCount", Rule::Plain, &NetworkIgmp::queryLastCount},
    {"ptNetQueryVersion", Rule::Plain, &NetworkIgmp::queryVersion},
    {"ptNetQueryIP", Rule::DottedText, &NetworkIgmp::queryIp},
    {"ptNetIgmpSuppressEn", Rule::Plain, &NetworkIgmp::suppressEnabled},
};

// Fills ports from the mask: 5 has bits 0 and 2 set and gives ports 1 and 3. The cast makes the
// top bit an ordinary bit instead of a sign.
void portsFromMask(NetworkIgmpGroup& group) {
  group.ports = bitmaskToPortNumbers(static_cast<uint32_t>(group.portMask));
}

// The Derived row names no JSON member and stands after gtGroupPort, because portsFromMask works
// from portMask.
const Field<NetworkIgmpGroup> kNetworkIgmpGroupFields[] = {
    {"gtGroupIp", Rule::DottedText, &NetworkIgmpGroup::groupIp},
    {"gtGroupVID", Rule::Plain, &NetworkIgmpGroup::vlanId},
    {"gtGroupPort", Rule::Plain, &NetworkIgmpGroup::portMask},
    {{}, Rule::Derived, &portsFromMask},
};

}  // namespace

void from_json(const nlohmann::json& value, NetworkPort& record) {
  fields::readRecord(value, record, kNetworkPortFields);
}

void from_json(const nlohmann::json& value, NetworkPortStatus& record) {
  // Only one shape's rows are read, so a reused record would otherwise keep old values in the
  // members the other shape fills. "up", 1000 and "full" give 1, 1000 and 1, with the pse members
  // at their defaults.
  record = NetworkPortStatus{};
  if (hasLinkShape(value)) {
    fields::read(value, record, kLinkShape);
  } else {
    fields::read(value, record, kSwitchShape);
  }
}

void from_json(const nlohmann::json& value, NetworkQoS& record) {
  fields::readRecord(value, record, kNetworkQoSFields);
}

void from_json(const nlohmann::json& value, NetworkVlan& record) {
  fields::readRecord(value, record, kNetworkVlanFields);
}

void from_json(const nlohmann::json& value, NetworkIgmp& record) {
  fields::readRecord(value, record, kNetworkIgmpFields);
}

void from_json(const nlohmann::json& value, NetworkIgmpGroup& record) {
  fields::readRecord(value, record, kNetworkIgmpGroupFields);
}

}  // namespace tolvex
