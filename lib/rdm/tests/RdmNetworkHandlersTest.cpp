#include <gtest/gtest.h>

#include "RdmHandlerCases.h"
#include "RdmResponderHooksDouble.h"

// The E1.37-2 network interface PIDs: requests to our responder with the demo responder's
// hooks, and answers from a device, one row each.

namespace {

using namespace rdm;
using namespace rdm_test;

E137_2::Interface makeInterface(uint32_t id, const std::string& label, uint8_t dhcp,
                                uint32_t address, uint8_t prefix) {
  E137_2::Interface i;
  i.interfaceId = id;
  i.hardwareType = 1;
  setText(i.label, label);
  i.macAddress = {0x02, 0, 0, 0, 0, uint8_t(id)};
  i.dhcp = dhcp;
  i.ipv4Address = address;
  i.prefixLength = prefix;
  return i;
}

void twoInterfaces(RdmDeviceInfoManager& t) {
  RdmDevice& d = *t.getLocalDevice();
  d.interfaces.add(uint32_t(1), makeInterface(1, "eth0", 1, 0xC0A80114, 24));
  d.interfaces.add(uint32_t(2), makeInterface(2, "wlan0", 0, 0x0A000005, 8));
}

const E137_2::Interface& interfaceOf(const RdmDevice& d, uint32_t id) {
  static const E137_2::Interface none;
  const E137_2::Interface* i = d.interfaces.findValue(id);
  EXPECT_TRUE(i) << "interface " << id;
  return i ? *i : none;
}

Bytes id(uint32_t value) {
  return {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
}

TEST(RdmNetworkHandlersTest, ResponderAnswers) {
  ResponderHooksDouble hooks;
  auto withHooks = [&](RdmDeviceInfoManager& t) {
    twoInterfaces(t);
    hooks.install(t);
  };
  auto refusingApply = [&](RdmDeviceInfoManager& t) {
    withHooks(t);
    hooks.applyConfigurationSucceeds = false;
  };
  auto routeOn2 = [](RdmDeviceInfoManager& t) {
    twoInterfaces(t);
    t.getLocalDevice()->interfaces.findValue(2)->defaultRoute = 0x0A000001;
  };
  Bytes eth0Label = concat({id(1), text("eth0"), zeros(28)});

  const ResponderCase cases[] = {
      {"LIST_INTERFACES GET", twoInterfaces, get(LIST_INTERFACES), ACK,
       concat({id(1), {0, 1}, id(2), {0, 1}}), 36},
      {"LIST_INTERFACES GET without interfaces", nullptr, get(LIST_INTERFACES), ACK, Bytes{}, 24},
      {"LIST_INTERFACES GET with data", twoInterfaces, get(LIST_INTERFACES, {0}), NR_FORMAT_ERROR},
      {"LIST_INTERFACES SET", twoInterfaces, set(LIST_INTERFACES), NR_UNSUPPORTED_COMMAND_CLASS},
      {"INTERFACE_LABEL GET: all 32 bytes", twoInterfaces, get(INTERFACE_LABEL, id(1)), ACK,
       eth0Label, 60},
      {"INTERFACE_LABEL GET unknown interface", twoInterfaces, get(INTERFACE_LABEL, id(9)),
       NR_DATA_OUT_OF_RANGE},
      {"INTERFACE_LABEL GET without data", twoInterfaces, get(INTERFACE_LABEL), NR_FORMAT_ERROR},
      {"INTERFACE_LABEL SET", twoInterfaces, set(INTERFACE_LABEL, id(1)),
       NR_UNSUPPORTED_COMMAND_CLASS},
      {"INTERFACE_HARDWARE_ADDRESS_TYPE1 GET", twoInterfaces,
       get(INTERFACE_HARDWARE_ADDRESS_TYPE1, id(2)), ACK,
       concat({id(2), {0x02, 0, 0, 0, 0, 2}}), 34},
      {"INTERFACE_HARDWARE_ADDRESS_TYPE1 GET with 5 bytes", twoInterfaces,
       get(INTERFACE_HARDWARE_ADDRESS_TYPE1, concat({id(2), {0}})), NR_FORMAT_ERROR},
      {"IPV4_DHCP_MODE GET", twoInterfaces, get(IPV4_DHCP_MODE, id(1)), ACK,
       concat({id(1), {1}}), 29},
      {"IPV4_DHCP_MODE SET stores as received and calls the hook", withHooks,
       set(IPV4_DHCP_MODE, concat({id(2), {7}})), ACK, Bytes{}, 24,
       [&](RdmDevice& d) {
         EXPECT_EQ(interfaceOf(d, 2).dhcp, 7);
         ASSERT_EQ(hooks.dhcpModeChanges.size(), 1u);
         EXPECT_EQ(hooks.dhcpModeChanges[0].interfaceId, 2u);
         EXPECT_EQ(hooks.dhcpModeChanges[0].dhcp, 7);
         hooks.dhcpModeChanges.clear();
       }},
      {"IPV4_DHCP_MODE SET with 4 bytes", withHooks, set(IPV4_DHCP_MODE, id(2)), NR_FORMAT_ERROR,
       std::nullopt, 0, [&](RdmDevice&) { EXPECT_TRUE(hooks.dhcpModeChanges.empty()); }},
      {"IPV4_DHCP_MODE SET unknown interface", withHooks,
       set(IPV4_DHCP_MODE, concat({id(3), {1}})), NR_DATA_OUT_OF_RANGE},
      {"IPV4_ZEROCONF_MODE SET, no hook", withHooks, set(IPV4_ZEROCONF_MODE, concat({id(1), {1}})),
       ACK, Bytes{}, 24,
       [&](RdmDevice& d) {
         EXPECT_EQ(interfaceOf(d, 1).zeroconfMode, 1);
         EXPECT_TRUE(hooks.dhcpModeChanges.empty());
       }},
      {"IPV4_ZEROCONF_MODE GET", twoInterfaces, get(IPV4_ZEROCONF_MODE, id(1)), ACK,
       concat({id(1), {0}}), 29},
      {"IPV4_CURRENT_ADDRESS GET", twoInterfaces, get(IPV4_CURRENT_ADDRESS, id(1)), ACK,
       concat({id(1), {192, 168, 1, 20, 24, 1}}), 34},
      {"IPV4_CURRENT_ADDRESS SET", twoInterfaces, set(IPV4_CURRENT_ADDRESS, id(1)),
       NR_UNSUPPORTED_COMMAND_CLASS},
      {"IPV4_STATIC_ADDRESS GET", twoInterfaces, get(IPV4_STATIC_ADDRESS, id(2)), ACK,
       concat({id(2), {10, 0, 0, 5, 8}}), 33},
      {"IPV4_STATIC_ADDRESS SET stores and calls the DHCP-mode hook", withHooks,
       set(IPV4_STATIC_ADDRESS, concat({id(2), {172, 16, 0, 9, 12}})), ACK, Bytes{}, 24,
       [&](RdmDevice& d) {
         EXPECT_EQ(interfaceOf(d, 2).ipv4Address, 0xAC100009u);
         EXPECT_EQ(interfaceOf(d, 2).prefixLength, 12);
         EXPECT_EQ(hooks.dhcpModeChanges.size(), 1u);
         hooks.dhcpModeChanges.clear();
       }},
      {"IPV4_STATIC_ADDRESS SET with 8 bytes", withHooks,
       set(IPV4_STATIC_ADDRESS, concat({id(2), {172, 16, 0, 9}})), NR_FORMAT_ERROR},
      {"INTERFACE_RELEASE_DHCP without DHCP", twoInterfaces, set(INTERFACE_RELEASE_DHCP, id(2)),
       NR_ACTION_NOT_SUPPORTED},
      {"INTERFACE_RELEASE_DHCP with DHCP", twoInterfaces, set(INTERFACE_RELEASE_DHCP, id(1)), ACK,
       Bytes{}, 24, [](RdmDevice& d) { EXPECT_EQ(interfaceOf(d, 1).ipv4Address, 0u); },
       "RDM: Releasing DHCP lease for interface 1"},
      {"INTERFACE_RELEASE_DHCP GET", twoInterfaces, get(INTERFACE_RELEASE_DHCP, id(1)),
       NR_UNSUPPORTED_COMMAND_CLASS},
      {"INTERFACE_APPLY_CONFIGURATION without hook", twoInterfaces,
       set(INTERFACE_APPLY_CONFIGURATION, id(2)), ACK, Bytes{}, 24, nullptr,
       "RDM: Applying network configuration for interface 2"},
      {"INTERFACE_APPLY_CONFIGURATION refused: hardware fault", refusingApply,
       set(INTERFACE_APPLY_CONFIGURATION, id(1)), NR_HARDWARE_FAULT, std::nullopt, 26,
       [&](RdmDevice&) {
         EXPECT_EQ(hooks.appliedInterfaces, (std::vector<uint32_t>{1}));
         hooks.appliedInterfaces.clear();
         hooks.applyConfigurationSucceeds = true;
       }},
      {"INTERFACE_APPLY_CONFIGURATION unknown interface", withHooks,
       set(INTERFACE_APPLY_CONFIGURATION, id(5)), NR_DATA_OUT_OF_RANGE},
      {"IPV4_DEFAULT_ROUTE GET without routes: eight zero bytes", twoInterfaces,
       get(IPV4_DEFAULT_ROUTE), ACK, zeros(8), 32},
      {"IPV4_DEFAULT_ROUTE GET with data still answers", routeOn2, get(IPV4_DEFAULT_ROUTE, {1}),
       ACK, concat({id(2), {10, 0, 0, 1}}), 32},
      {"IPV4_DEFAULT_ROUTE SET for an unknown interface takes the first", routeOn2,
       set(IPV4_DEFAULT_ROUTE, concat({id(9), {10, 0, 0, 1}})), ACK, Bytes{}, 24,
       [](RdmDevice& d) {
         EXPECT_EQ(interfaceOf(d, 1).defaultRoute, 0x0A000001u);
         EXPECT_EQ(interfaceOf(d, 2).defaultRoute, 0u);
       },
       "Set IPv4 default route on first interface (1) to a000001"},
      {"IPV4_DEFAULT_ROUTE SET on a named interface", twoInterfaces,
       set(IPV4_DEFAULT_ROUTE, concat({id(2), {192, 168, 1, 1}})), ACK, Bytes{}, 24,
       [](RdmDevice& d) { EXPECT_EQ(interfaceOf(d, 2).defaultRoute, 0xC0A80101u); },
       "Set IPv4 default route on interface 2 to c0a80101"},
      {"IPV4_DEFAULT_ROUTE SET route 0 for an unknown interface only clears", routeOn2,
       set(IPV4_DEFAULT_ROUTE, concat({id(9), zeros(4)})), ACK, Bytes{}, 24,
       [](RdmDevice& d) {
         EXPECT_EQ(interfaceOf(d, 1).defaultRoute, 0u);
         EXPECT_EQ(interfaceOf(d, 2).defaultRoute, 0u);
       }},
      {"IPV4_DEFAULT_ROUTE SET 0/0", routeOn2, set(IPV4_DEFAULT_ROUTE, zeros(8)), ACK, Bytes{}, 24,
       [](RdmDevice& d) { EXPECT_EQ(interfaceOf(d, 2).defaultRoute, 0u); },
       "Cleared IPv4 default route"},
      {"IPV4_DEFAULT_ROUTE SET without interfaces", nullptr,
       set(IPV4_DEFAULT_ROUTE, concat({id(1), {10, 0, 0, 1}})), ACK, Bytes{}, 24},
      {"IPV4_DEFAULT_ROUTE SET with 7 bytes", routeOn2, set(IPV4_DEFAULT_ROUTE, zeros(7)),
       NR_FORMAT_ERROR, std::nullopt, 0,
       [](RdmDevice& d) { EXPECT_EQ(interfaceOf(d, 2).defaultRoute, 0x0A000001u); }},
      {"DNS_HOSTNAME GET: always 63 bytes",
       [](RdmDeviceInfoManager& t) { setText(t.getLocalDevice()->dnsHostName, "node-7"); },
       get(DNS_HOSTNAME), ACK, concat({text("node-7"), zeros(57)}), 87},
      {"DNS_HOSTNAME GET with data", nullptr, get(DNS_HOSTNAME, {0}), NR_DATA_OUT_OF_RANGE},
      {"DNS_HOSTNAME SET 64 characters",
       [](RdmDeviceInfoManager& t) { setText(t.getLocalDevice()->dnsHostName, "keep"); },
       set(DNS_HOSTNAME, Bytes(64, 'h')), NR_DATA_OUT_OF_RANGE, std::nullopt, 26,
       [](RdmDevice& d) { EXPECT_STREQ(d.dnsHostName.data(), "keep"); }},
      {"DNS_HOSTNAME SET 63 characters", nullptr, set(DNS_HOSTNAME, Bytes(63, 'h')), ACK, Bytes{},
       24, [](RdmDevice& d) { EXPECT_EQ(std::string(d.dnsHostName.data(), 63), std::string(63, 'h')); }},
      {"DNS_HOSTNAME SET short: zero-filled",
       [](RdmDeviceInfoManager& t) { setText(t.getLocalDevice()->dnsHostName, "a-much-longer-name"); },
       set(DNS_HOSTNAME, text("ab")), ACK, Bytes{}, 24,
       [](RdmDevice& d) { EXPECT_EQ(std::string(d.dnsHostName.data()), "ab"); }},
      {"DNS_HOSTNAME SET empty",
       [](RdmDeviceInfoManager& t) { setText(t.getLocalDevice()->dnsHostName, "x"); },
       set(DNS_HOSTNAME), ACK, Bytes{}, 24,
       [](RdmDevice& d) { EXPECT_EQ(d.dnsHostName[0], '\0'); }},
  };
  runResponderCases(cases);
}

TEST(RdmNetworkHandlersTest, AnswersFromDevices) {
  auto three = [](RdmDevice& d) {
    for (uint32_t i = 1; i <= 3; ++i)
      d.interfaces.add(i, makeInterface(i, "if" + std::to_string(i), 1, 0x0A000000 + i, 8));
  };
  const AnswerCase cases[] = {
      {"LIST_INTERFACES of two replaces three", three,
       answerOf(LIST_INTERFACES, concat({id(7), {0, 1}, id(3), {0, 0x1F}})), true,
       [](const RdmDevice& d) {
         ASSERT_EQ(d.interfaces.size(), 2u);
         EXPECT_EQ(interfaceOf(d, 3).hardwareType, 0x1F);
         EXPECT_EQ(interfaceOf(d, 3).label[0], '\0');
         EXPECT_EQ(interfaceOf(d, 3).ipv4Address, 0u);
         EXPECT_EQ(interfaceOf(d, 7).hardwareType, 1);
       },
       "Device 4d43:abcdef interface 7 type 1"},
      {"LIST_INTERFACES naming one id twice keeps one interface", nullptr,
       answerOf(LIST_INTERFACES, concat({id(4), {0, 1}, id(4), {0, 6}})), true,
       [](const RdmDevice& d) {
         ASSERT_EQ(d.interfaces.size(), 1u);
         EXPECT_EQ(interfaceOf(d, 4).hardwareType, 6);
       }},
      {"LIST_INTERFACES empty empties the table", three, answerOf(LIST_INTERFACES, {}), true,
       [](const RdmDevice& d) { EXPECT_TRUE(d.interfaces.empty()); }},
      {"LIST_INTERFACES of 7 bytes changes nothing", three, answerOf(LIST_INTERFACES, zeros(7)),
       true, nullptr, "Invalid LIST_INTERFACES response length: 7"},
      {"LIST_INTERFACES of 7 bytes still creates the record", nullptr,
       answerOf(LIST_INTERFACES, zeros(7)), true,
       [](const RdmDevice& d) { EXPECT_TRUE(d.interfaces.empty()); }},
      {"INTERFACE_LABEL for a known interface", three,
       answerOf(INTERFACE_LABEL, concat({id(2), text("uplink"), zeros(26)})), true,
       [](const RdmDevice& d) {
         EXPECT_EQ(std::string(interfaceOf(d, 2).label.data(), 6), "uplink");
         EXPECT_EQ(interfaceOf(d, 2).label[6], '\0');
       }},
      {"INTERFACE_LABEL short: the missing label bytes count as zero", three,
       answerOf(INTERFACE_LABEL, concat({id(2), text("up")})), true,
       [](const RdmDevice& d) {
         EXPECT_EQ(std::string(interfaceOf(d, 2).label.data(), 2), "up");
         EXPECT_EQ(interfaceOf(d, 2).label[2], '\0');
       }},
      {"INTERFACE_LABEL adds a new interface", nullptr,
       answerOf(INTERFACE_LABEL, concat({id(9), text("new")})), true,
       [](const RdmDevice& d) { EXPECT_EQ(std::string(interfaceOf(d, 9).label.data()), "new"); }},
      {"INTERFACE_HARDWARE_ADDRESS_TYPE1 of 9 bytes", three,
       answerOf(INTERFACE_HARDWARE_ADDRESS_TYPE1, zeros(9)), true, nullptr,
       "Invalid INTERFACE_HARDWARE_ADDRESS response length: 9"},
      {"INTERFACE_HARDWARE_ADDRESS_TYPE1 from an unknown device", nullptr,
       answerOf(INTERFACE_HARDWARE_ADDRESS_TYPE1, concat({id(1), zeros(6)})), false, nullptr,
       "INTERFACE_HARDWARE_ADDRESS response from unknown device 4d43:abcdef"},
      {"INTERFACE_HARDWARE_ADDRESS_TYPE1 for an unknown interface adds none", three,
       answerOf(INTERFACE_HARDWARE_ADDRESS_TYPE1, concat({id(8), zeros(6)})), true, nullptr,
       "Interface 8 not found for device 4d43:abcdef"},
      {"INTERFACE_HARDWARE_ADDRESS_TYPE1 stores the MAC", three,
       answerOf(INTERFACE_HARDWARE_ADDRESS_TYPE1, concat({id(3), {0xAA, 0xBB, 0xCC, 1, 2, 3}})),
       true,
       [](const RdmDevice& d) {
         EXPECT_EQ(interfaceOf(d, 3).macAddress,
                   (std::array<uint8_t, 6>{0xAA, 0xBB, 0xCC, 1, 2, 3}));
       },
       "Updated MAC address for interface 3 on device 4d43:abcdef"},
      {"IPV4_DHCP_MODE of 4 bytes", three, answerOf(IPV4_DHCP_MODE, id(1)), true, nullptr,
       "Invalid IPV4_DHCP_MODE response length: 4"},
      {"IPV4_DHCP_MODE of 4 bytes still creates the record", nullptr,
       answerOf(IPV4_DHCP_MODE, id(1)), true,
       [](const RdmDevice& d) { EXPECT_TRUE(d.interfaces.empty()); }},
      {"IPV4_DHCP_MODE adds the interface", nullptr, answerOf(IPV4_DHCP_MODE, concat({id(5), {1}})),
       true, [](const RdmDevice& d) { EXPECT_EQ(interfaceOf(d, 5).dhcp, 1); }},
      {"IPV4_ZEROCONF_MODE stores the mode", three,
       answerOf(IPV4_ZEROCONF_MODE, concat({id(2), {1}})), true,
       [](const RdmDevice& d) {
         EXPECT_EQ(interfaceOf(d, 2).zeroconfMode, 1);
         EXPECT_EQ(interfaceOf(d, 2).dhcp, 1) << "the DHCP mode is another field";
       }},
      {"IPV4_ZEROCONF_MODE of 4 bytes", three, answerOf(IPV4_ZEROCONF_MODE, id(2)), true,
       [](const RdmDevice& d) { EXPECT_EQ(interfaceOf(d, 2).zeroconfMode, 0); },
       "Invalid IPV4_ZEROCONF_MODE response length: 4"},
      {"IPV4_CURRENT_ADDRESS", three,
       answerOf(IPV4_CURRENT_ADDRESS, concat({id(1), {192, 168, 0, 7, 16, 0}})), true,
       [](const RdmDevice& d) {
         EXPECT_EQ(interfaceOf(d, 1).ipv4Address, 0xC0A80007u);
         EXPECT_EQ(interfaceOf(d, 1).prefixLength, 16);
         EXPECT_EQ(interfaceOf(d, 1).dhcp, 0);
       }},
      {"IPV4_CURRENT_ADDRESS of 9 bytes", three, answerOf(IPV4_CURRENT_ADDRESS, zeros(9)), true,
       nullptr, "Invalid IPV4_CURRENT_ADDRESS response length: 9"},
      {"IPV4_STATIC_ADDRESS", three,
       answerOf(IPV4_STATIC_ADDRESS, concat({id(2), {192, 168, 1, 20, 24}})), true,
       [](const RdmDevice& d) {
         EXPECT_EQ(interfaceOf(d, 2).ipv4Address, 0xC0A80114u);
         EXPECT_EQ(interfaceOf(d, 2).prefixLength, 24);
       },
       "Device 4d43:abcdef interface 2 static IP: 192.168.1.20/24"},
      {"IPV4_STATIC_ADDRESS of 10 bytes", three, answerOf(IPV4_STATIC_ADDRESS, zeros(10)), true,
       nullptr, "Invalid IPV4_STATIC_ADDRESS response length: 10"},
      {"DNS_HOSTNAME zero-filled, no field change",
       [](RdmDevice& d) { setText(d.dnsHostName, "a-long-old-name"); },
       answerOf(DNS_HOSTNAME, text("fx-3")), true,
       [](const RdmDevice& d) { EXPECT_EQ(std::string(d.dnsHostName.data()), "fx-3"); }},
      {"DNS_HOSTNAME of 63 bytes", nullptr, answerOf(DNS_HOSTNAME, Bytes(63, 'n')), true,
       [](const RdmDevice& d) {
         EXPECT_EQ(std::string(d.dnsHostName.begin(), d.dnsHostName.end()), std::string(63, 'n'));
       }},
  };
  runAnswerCases(cases);
}

TEST(RdmNetworkHandlersTest, StaticThenCurrentAddressShareOneField) {
  Engine engine;
  engine.answer(answerOf(IPV4_STATIC_ADDRESS, concat({id(1), {192, 168, 1, 20, 24}})));
  engine.answer(answerOf(IPV4_CURRENT_ADDRESS, concat({id(1), {10, 1, 2, 3, 8, 1}})));
  const auto record = engine.devices.copyRemoteDevice(kDevice);
  ASSERT_TRUE(record);
  EXPECT_EQ(interfaceOf(*record, 1).ipv4Address, 0x0A010203u);
  EXPECT_EQ(interfaceOf(*record, 1).prefixLength, 8);
  EXPECT_EQ(interfaceOf(*record, 1).dhcp, 1);
}

TEST(RdmNetworkHandlersTest, AnswersWithEverNewIdsStopAt38InterfacesWithALoggedDrop) {
  mx::test::CapturedLogLines log;
  Engine engine;
  for (uint32_t i = 0; i < 45; ++i) {
    engine.answer(answerOf(IPV4_DHCP_MODE, concat({id(1000 + i), {1}})));
    engine.answer(answerOf(INTERFACE_LABEL, concat({id(5000 + i), text("x")})));
  }
  auto record = engine.devices.copyRemoteDevice(kDevice);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->interfaces.size(), 38u);
  EXPECT_TRUE(hasLine(log,
                      "Interface table of 4d43:abcdef full (38 interfaces): interface 5044 "
                      "dropped"));
  // An id already held is still updated, and a full LIST_INTERFACES answer replaces the table.
  engine.answer(answerOf(IPV4_DHCP_MODE, concat({id(1000), {0}})));
  Bytes list;
  for (uint32_t i = 0; i < 38; ++i) list = concat({list, id(i), {0, 1}});
  engine.answer(answerOf(LIST_INTERFACES, list));
  record = engine.devices.copyRemoteDevice(kDevice);
  EXPECT_EQ(record->interfaces.size(), 38u);
  EXPECT_TRUE(record->interfaces.containsKey(37));
  EXPECT_FALSE(record->interfaces.containsKey(1000));
}

}  // namespace
