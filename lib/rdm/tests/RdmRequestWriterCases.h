#pragma once

// The request writers of the parameter handlers as one table, shared by the byte test and
// the tshark test: each row writes one request and names what its bytes must hold.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "RdmDefaultSlotValueHandler.h"
#include "RdmDeviceInfoManager.h"
#include "RdmDmxPersonalityDescriptionHandler.h"
#include "RdmHandlerTable.h"
#include "RdmInterfaceApplyConfigurationHandler.h"
#include "RdmInterfaceHardwareAddressHandler.h"
#include "RdmInterfaceLabelHandler.h"
#include "RdmIpv4CurrentAddressHandler.h"
#include "RdmIpv4DhcpModeHandler.h"
#include "RdmIpv4StaticAddressHandler.h"
#include "RdmLanguageCapabilitiesHandler.h"
#include "RdmListInterfacesHandler.h"
#include "RdmPersonalityHandler.h"
#include "RdmProductDetailIdListHandler.h"
#include "RdmResetDeviceHandler.h"
#include "RdmSensorDefinitionHandler.h"
#include "RdmSensorValueHandler.h"
#include "RdmSlotDescriptionHandler.h"
#include "RdmSlotInfoHandler.h"
#include "RdmTestSupport.h"

namespace rdm_test {

inline const RdmUid kWriterSource(0x7FF0, 0x12345678);

struct WriterCase {
  std::string name;
  std::function<std::span<uint8_t>(std::span<uint8_t>, uint8_t)> write;
  uint8_t commandClass;
  uint16_t pid;
  std::vector<uint8_t> data;
  int messageLength;
};

inline std::vector<WriterCase> writerCases(RdmDeviceInfoManager& t) {
  using namespace rdm;
  const RdmUid d = kDevice;
  using Buffer = std::span<uint8_t>;
  const RdmHandler* label = findRdmHandler(rdmHandlerTable(), DEVICE_LABEL);
  const RdmHandler* hours = findRdmHandler(rdmHandlerTable(), DEVICE_HOURS);
  return {
      {"RdmHandler::writeGetRequest DEVICE_LABEL",
       [=, &t](Buffer b, uint8_t n) { return label->writeGetRequest(d, t, b, n); },
       GET_COMMAND,
       DEVICE_LABEL,
       {},
       24},
      {"RdmHandler::writeGetRequest DEVICE_HOURS",
       [=, &t](Buffer b, uint8_t n) { return hours->writeGetRequest(d, t, b, n); },
       GET_COMMAND,
       DEVICE_HOURS,
       {},
       24},
      {"LANGUAGE_CAPABILITIES GET",
       [=, &t](Buffer b, uint8_t n) {
         return RdmLanguageCapabilitiesHandler::writeGetRequest(d, t, b, n);
       },
       GET_COMMAND,
       LANGUAGE_CAPABILITIES,
       {},
       24},
      {"PRODUCT_DETAIL_ID_LIST GET",
       [=, &t](Buffer b, uint8_t n) {
         return RdmProductDetailIdListHandler::writeGetRequest(d, t, b, n);
       },
       GET_COMMAND,
       PRODUCT_DETAIL_ID_LIST,
       {},
       24},
      {"DEFAULT_SLOT_VALUE GET",
       [=, &t](Buffer b, uint8_t n) {
         return RdmDefaultSlotValueHandler::writeGetRequest(d, t, b, n);
       },
       GET_COMMAND,
       DEFAULT_SLOT_VALUE,
       {},
       24},
      {"DMX_PERSONALITY GET",
       [=, &t](Buffer b, uint8_t n) { return RdmPersonalityHandler::writeGetRequest(d, t, b, n); },
       GET_COMMAND,
       DMX_PERSONALITY,
       {},
       24},
      {"DMX_PERSONALITY SET",
       [=, &t](Buffer b, uint8_t n) {
         return RdmPersonalityHandler::writeSetRequest(d, 3, t, b, n);
       },
       SET_COMMAND,
       DMX_PERSONALITY,
       {3},
       25},
      {"DMX_PERSONALITY_DESCRIPTION GET",
       [=, &t](Buffer b, uint8_t n) {
         return RdmDmxPersonalityDescriptionHandler::writeGetRequest(d, 2, t, b, n);
       },
       GET_COMMAND,
       DMX_PERSONALITY_DESCRIPTION,
       {2},
       25},
      {"SLOT_DESCRIPTION GET",
       [=, &t](Buffer b, uint8_t n) {
         return RdmSlotDescriptionHandler::writeGetRequest(d, 0x0102, t, b, n);
       },
       GET_COMMAND,
       SLOT_DESCRIPTION,
       {0x01, 0x02},
       26},
      {"RESET_DEVICE SET",
       [=, &t](Buffer b, uint8_t n) {
         return RdmResetDeviceHandler::writeSetRequest(d, 0xFF, t, b, n);
       },
       SET_COMMAND,
       RESET_DEVICE,
       {0xFF},
       25},
      {"SLOT_INFO GET",
       [=, &t](Buffer b, uint8_t n) { return RdmSlotInfoHandler::buildGetRequest(d, t, b, n); },
       GET_COMMAND,
       SLOT_INFO,
       {},
       24},
      {"SENSOR_DEFINITION GET",
       [=, &t](Buffer b, uint8_t n) {
         return RdmSensorDefinitionHandler::buildGetRequest(d, 4, t, b, n);
       },
       GET_COMMAND,
       SENSOR_DEFINITION,
       {4},
       25},
      {"SENSOR_VALUE GET",
       [=, &t](Buffer b, uint8_t n) {
         return RdmSensorValueHandler::buildGetRequest(d, 7, t, b, n);
       },
       GET_COMMAND,
       SENSOR_VALUE,
       {7},
       25},
      {"LIST_INTERFACES GET",
       [=, &t](Buffer b, uint8_t n) {
         return RdmListInterfacesHandler::buildGetRequest(d, t, b, n);
       },
       GET_COMMAND,
       LIST_INTERFACES,
       {},
       24},
      {"INTERFACE_LABEL GET",
       [=, &t](Buffer b, uint8_t n) {
         return RdmInterfaceLabelHandler::buildGetRequest(d, 0x01020304, t, b, n);
       },
       GET_COMMAND,
       INTERFACE_LABEL,
       {1, 2, 3, 4},
       28},
      {"INTERFACE_HARDWARE_ADDRESS_TYPE1 GET",
       [=, &t](Buffer b, uint8_t n) {
         return RdmInterfaceHardwareAddressHandler::buildGetRequest(d, 1, t, b, n);
       },
       GET_COMMAND,
       INTERFACE_HARDWARE_ADDRESS_TYPE1,
       {0, 0, 0, 1},
       28},
      {"IPV4_DHCP_MODE GET",
       [=, &t](Buffer b, uint8_t n) {
         return RdmIpv4DhcpModeHandler::buildGetRequest(d, 2, t, b, n);
       },
       GET_COMMAND,
       IPV4_DHCP_MODE,
       {0, 0, 0, 2},
       28},
      {"IPV4_DHCP_MODE SET",
       [=, &t](Buffer b, uint8_t n) {
         return RdmIpv4DhcpModeHandler::buildSetRequest(d, 2, 1, t, b, n);
       },
       SET_COMMAND,
       IPV4_DHCP_MODE,
       {0, 0, 0, 2, 1},
       29},
      {"IPV4_CURRENT_ADDRESS GET",
       [=, &t](Buffer b, uint8_t n) {
         return RdmIpv4CurrentAddressHandler::buildGetRequest(d, 0x100, t, b, n);
       },
       GET_COMMAND,
       IPV4_CURRENT_ADDRESS,
       {0, 0, 1, 0},
       28},
      {"IPV4_STATIC_ADDRESS SET",
       [=, &t](Buffer b, uint8_t n) {
         return RdmIpv4StaticAddressHandler::buildSetRequest(d, 1, 0xC0A80114, 24, t, b, n);
       },
       SET_COMMAND,
       IPV4_STATIC_ADDRESS,
       {0, 0, 0, 1, 192, 168, 1, 20, 24},
       33},
      {"INTERFACE_APPLY_CONFIGURATION SET",
       [=, &t](Buffer b, uint8_t n) {
         return RdmInterfaceApplyConfigurationHandler::buildSetRequest(d, 1, t, b, n);
       },
       SET_COMMAND,
       INTERFACE_APPLY_CONFIGURATION,
       {0, 0, 0, 1},
       28},
  };
}

// The bytes a request must have, put together field by field with its own checksum.
inline std::vector<uint8_t> expectedRequest(const WriterCase& c, uint8_t transaction) {
  std::vector<uint8_t> out = {0xCC, 0x01, uint8_t(24 + c.data.size())};
  auto uid = [&](const RdmUid& u) {
    out.insert(out.end(), {uint8_t(u.manufacturerId >> 8), uint8_t(u.manufacturerId),
                           uint8_t(u.deviceId >> 24), uint8_t(u.deviceId >> 16),
                           uint8_t(u.deviceId >> 8), uint8_t(u.deviceId)});
  };
  uid(kDevice);
  uid(kWriterSource);
  out.insert(out.end(), {transaction, 0x01, 0x00, 0x00, 0x00, c.commandClass, uint8_t(c.pid >> 8),
                         uint8_t(c.pid), uint8_t(c.data.size())});
  out.insert(out.end(), c.data.begin(), c.data.end());
  unsigned sum = 0;
  for (uint8_t b : out) sum += b;
  out.push_back(uint8_t(sum >> 8));
  out.push_back(uint8_t(sum));
  return out;
}

}  // namespace rdm_test
