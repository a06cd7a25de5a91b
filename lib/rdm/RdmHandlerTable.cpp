/*
 * Holds the one instance of each RDM parameter handler and the table that finds them by PID. The
 * first call to rdmHandlerTable() constructs the handlers and then the table over their addresses,
 * and a reference initialized at namespace scope makes that call during start-up. Lookups and the
 * list of supported parameters both work on a table passed in as a span, so the list follows from
 * the handlers registered there.
 */
#include "RdmHandlerTable.h"

#include <algorithm>

#include "RdmDefaultSlotValueHandler.h"
#include "RdmDevice.h"
#include "RdmDeviceInfoHandler.h"
#include "RdmDmxPersonalityDescriptionHandler.h"
#include "RdmDnsHostnameHandler.h"
#include "RdmFieldHandlers.h"
#include "RdmInterfaceApplyConfigurationHandler.h"
#include "RdmInterfaceHardwareAddressHandler.h"
#include "RdmInterfaceLabelHandler.h"
#include "RdmInterfaceReleaseDhcpHandler.h"
#include "RdmIpv4CurrentAddressHandler.h"
#include "RdmIpv4DefaultRouteHandler.h"
#include "RdmIpv4DhcpModeHandler.h"
#include "RdmIpv4StaticAddressHandler.h"
#include "RdmIpv4ZeroconfModeHandler.h"
#include "RdmLanguageCapabilitiesHandler.h"
#include "RdmListInterfacesHandler.h"
#include "RdmFtcCancelHandler.h"
#include "RdmFtcCommitHandler.h"
#include "RdmFtcFilelistHandler.h"
#include "RdmFtcInitiateHandler.h"
#include "RdmFtcTransferDownloadHandler.h"
#include "RdmFtcTransferUploadHandler.h"
#include "RdmPersonalityHandler.h"
#include "RdmProductDetailIdListHandler.h"
#include "RdmRecordSensorsHandler.h"
#include "RdmResetDeviceHandler.h"
#include "RdmSensorDefinitionHandler.h"
#include "RdmSensorValueHandler.h"
#include "RdmSlotDescriptionHandler.h"
#include "RdmSlotInfoHandler.h"
#include "RdmSupportedParametersHandler.h"

// Returns the same table on each call. Function-local statics are initialized once, even when
// several threads call at the same time, and live until the program ends, so pointers from the
// table stay valid. A new handler needs its include, a static here, an entry in the list below and
// a matching kRdmHandlerCount.
const RdmHandlerTable& rdmHandlerTable() {
  // Created in the table's order; makeHandlerTable sorts them by PID.
  static RdmDeviceInfoHandler deviceInfo;
  static RdmIdentifyHandler identify;
  static RdmDeviceLabelHandler deviceLabel;
  static RdmDeviceModelDescriptionHandler modelDescription;
  static RdmManufacturerLabelHandler manufacturerLabel;
  static RdmSwVersionLabelHandler softwareVersionLabel;
  static RdmBootSoftwareVersionIdHandler bootSoftwareVersionId;
  static RdmBootSoftwareVersionLabelHandler bootSoftwareVersionLabel;
  static RdmProductDetailIdListHandler productDetailIdList;
  static RdmFactoryDefaultsHandler factoryDefaults;
  static RdmLanguageCapabilitiesHandler languageCapabilities;
  static RdmSupportedParametersHandler supportedParameters;
  static RdmPersonalityHandler personality;
  static RdmDmxPersonalityDescriptionHandler personalityDescription;
  static RdmDmxStartAddressHandler dmxStartAddress;
  static RdmSlotInfoHandler slotInfo;
  static RdmSlotDescriptionHandler slotDescription;
  static RdmDefaultSlotValueHandler defaultSlotValue;
  static RdmUserPid_BECalibrationHandler calibration;
  static RdmListInterfacesHandler listInterfaces;
  static RdmInterfaceLabelHandler interfaceLabel;
  static RdmInterfaceHardwareAddressHandler interfaceHardwareAddress;
  static RdmInterfaceApplyConfigurationHandler applyConfiguration;
  static RdmInterfaceReleaseDhcpHandler releaseDhcp;
  static RdmIpv4CurrentAddressHandler currentAddress;
  static RdmIpv4DefaultRouteHandler defaultRoute;
  static RdmIpv4DhcpModeHandler dhcpMode;
  static RdmIpv4StaticAddressHandler staticAddress;
  static RdmIpv4ZeroconfModeHandler zeroconfMode;
  static RdmDnsHostnameHandler dnsHostname;
  // The initiate, upload and download handlers keep no transfer state of their own. They share the
  // session in the local device's record: initiate opens it, upload and download move it forward.
  // One instance of each is therefore enough.
  static RdmFtcInitiateHandler ftcInitiate;
  static RdmFtcTransferUploadHandler ftcUpload;
  static RdmFtcCommitHandler ftcCommit;
  static RdmFtcCancelHandler ftcCancel;
  static RdmFtcFilelistHandler ftcFilelist;
  static RdmFtcTransferDownloadHandler ftcDownload;
  static RdmDeviceHoursHandler deviceHours;
  static RdmLampHoursHandler lampHours;
  static RdmLampStrikesHandler lampStrikes;
  static RdmLampStateHandler lampState;
  static RdmLampOnModeHandler lampOnMode;
  static RdmDevicePowerCyclesHandler powerCycles;
  static RdmSensorDefinitionHandler sensorDefinition;
  static RdmSensorValueHandler sensorValue;
  static RdmRecordSensorsHandler recordSensors;
  static RdmResetDeviceHandler resetDevice;

  // Declared after the handlers because it takes their addresses. As a static it is sorted once
  // and is const from then on, so readers need no lock for the table itself.
  static const RdmHandlerTable table = makeHandlerTable<RdmHandler, kRdmHandlerCount>({
      &deviceInfo,
      &identify,
      &deviceLabel,
      &modelDescription,
      &manufacturerLabel,
      &softwareVersionLabel,
      &bootSoftwareVersionId,
      &bootSoftwareVersionLabel,
      &productDetailIdList,
      &factoryDefaults,
      &languageCapabilities,
      &supportedParameters,
      &personality,
      &personalityDescription,
      &dmxStartAddress,
      &slotInfo,
      &slotDescription,
      &defaultSlotValue,
      &calibration,
      &listInterfaces,
      &interfaceLabel,
      &interfaceHardwareAddress,
      &applyConfiguration,
      &releaseDhcp,
      &currentAddress,
      &defaultRoute,
      &dhcpMode,
      &staticAddress,
      &zeroconfMode,
      &dnsHostname,
      &ftcInitiate,
      &ftcUpload,
      &ftcCommit,
      &ftcCancel,
      &ftcFilelist,
      &ftcDownload,
      &deviceHours,
      &lampHours,
      &lampStrikes,
      &lampState,
      &lampOnMode,
      &powerCycles,
      &sensorDefinition,
      &sensorValue,
      &recordSensors,
      &resetDevice,
  });
  return table;
}

namespace {
// Built before main, so engines constructed on any thread find it sorted.
[[maybe_unused]] const RdmHandlerTable& builtAtStartUp = rdmHandlerTable();
}  // namespace

// Expects a table in the form makeHandlerTable builds, sorted by PID. The 16-bit PID widens to the
// table's key without change.
RdmHandler* findRdmHandler(std::span<const RdmHandlerTableEntry> table, uint16_t pid) {
  return findHandlerByKey(table, pid);
}

// Derives the list for the SUPPORTED_PARAMETERS answer from the registered handlers, so a newly
// registered PID appears in it without a change here. For example, keys 0x0060, 0x0080 and 0x0082
// give 0x0080 and 0x0082, since 0x0060 is DEVICE_INFO and is left out.
void buildSupportedParameterList(std::span<const RdmHandlerTableEntry> table, RdmDevice& local) {
  std::vector<uint16_t> pids;
  for (const RdmHandlerTableEntry& entry : table) {
    // Nothing is lost in the cast, because a handler's key is its 16-bit PID.
    const auto pid = uint16_t(entry.key);
    switch (pid) {
      case rdm::DISC_UNIQUE_BRANCH:
      case rdm::DISC_MUTE:
      case rdm::DISC_UN_MUTE:
      case rdm::SUPPORTED_PARAMETERS:
      case rdm::DEVICE_INFO:
      case rdm::IDENTIFY_DEVICE:
        // Acts on the for loop, not the switch: these PIDs are skipped and do not reach the list.
        // A further PID to hide needs a case label above.
        continue;
      default:
        pids.push_back(pid);
    }
  }
  // std::unique removes only neighbouring duplicates, so the sort has to come first: 5, 3, 5
  // becomes 3, 5, 5 and then 3, 5.
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  // Replaces the former list as a whole, so calling this again after a change of table leaves no
  // old PIDs behind. An empty table gives an empty list.
  local.supportedParameters = std::move(pids);
}
