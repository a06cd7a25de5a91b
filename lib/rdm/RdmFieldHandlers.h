#pragma once

// The handlers of the PIDs whose data is one field of the RDM device record.

#include "RdmStructHandler.h"

class RdmIdentifyHandler final
    : public rdm::RdmFunctionFieldHandler<uint8_t, rdm::IDENTIFY_DEVICE, rdm::RDM_ACCESS_GET_SET> {
 public:
  RdmIdentifyHandler() : RdmFunctionFieldHandler(0, 1, &RdmDevice::identify) {}
};

class RdmDeviceLabelHandler final
    : public rdm::RdmLabelHandler<rdm::DEVICE_LABEL, rdm::RDM_ACCESS_GET_SET> {
 public:
  RdmDeviceLabelHandler() : RdmLabelHandler(0, 32, &RdmDevice::deviceLabel) {}
};

class RdmDeviceModelDescriptionHandler final
    : public rdm::RdmLabelHandler<rdm::DEVICE_MODEL_DESCRIPTION, rdm::RDM_ACCESS_GET> {
 public:
  RdmDeviceModelDescriptionHandler() : RdmLabelHandler(0, 32, &RdmDevice::modelDescription) {}
};

class RdmManufacturerLabelHandler final
    : public rdm::RdmLabelHandler<rdm::MANUFACTURER_LABEL, rdm::RDM_ACCESS_GET> {
 public:
  RdmManufacturerLabelHandler() : RdmLabelHandler(0, 32, &RdmDevice::manufacturerLabel) {}
};

class RdmSwVersionLabelHandler final
    : public rdm::RdmLabelHandler<rdm::SOFTWARE_VERSION_LABEL, rdm::RDM_ACCESS_GET> {
 public:
  RdmSwVersionLabelHandler() : RdmLabelHandler(0, 32, &RdmDevice::softwareVersionLabel) {}
};

class RdmBootSoftwareVersionIdHandler final
    : public rdm::RdmFunctionFieldHandler<uint32_t, rdm::BOOT_SOFTWARE_VERSION_ID,
                                          rdm::RDM_ACCESS_GET> {
 public:
  RdmBootSoftwareVersionIdHandler()
      : RdmFunctionFieldHandler(0, 4, &RdmDevice::bootSoftwareVersionId) {}
};

class RdmBootSoftwareVersionLabelHandler final
    : public rdm::RdmLabelHandler<rdm::BOOT_SOFTWARE_VERSION_LABEL, rdm::RDM_ACCESS_GET> {
 public:
  RdmBootSoftwareVersionLabelHandler()
      : RdmLabelHandler(0, 32, &RdmDevice::bootSoftwareVersionLabel) {}
};

// A SET that restores the defaults asks the table's approval first.
class RdmFactoryDefaultsHandler final
    : public rdm::RdmFunctionFieldHandler<bool, rdm::FACTORY_DEFAULTS, rdm::RDM_ACCESS_GET_SET> {
 public:
  RdmFactoryDefaultsHandler() : RdmFunctionFieldHandler(0, 1, &RdmDevice::factoryDefaults) {}
  void handleSet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;
};

class RdmDmxStartAddressHandler final
    : public rdm::RdmFunctionFieldHandler<uint16_t, rdm::DMX_START_ADDRESS,
                                          rdm::RDM_ACCESS_GET_SET> {
 public:
  RdmDmxStartAddressHandler() : RdmFunctionFieldHandler(0, 2, &RdmDevice::dmxStartAddress) {}
};

// The manufacturer PID 0x8080: one 8-bit calibration value.
inline constexpr uint16_t RDM_PID_BE_CALIBRATION = 0x8080;
class RdmUserPid_BECalibrationHandler final
    : public rdm::RdmFunctionFieldHandler<uint8_t, RDM_PID_BE_CALIBRATION,
                                          rdm::RDM_ACCESS_GET_SET> {
 public:
  RdmUserPid_BECalibrationHandler()
      : RdmFunctionFieldHandler(0, 1, &RdmDevice::manufacturerPidValue) {}
};

class RdmDeviceHoursHandler final
    : public rdm::RdmFunctionFieldHandler<uint32_t, rdm::DEVICE_HOURS, rdm::RDM_ACCESS_GET_SET> {
 public:
  RdmDeviceHoursHandler() : RdmFunctionFieldHandler(0, 4, &RdmDevice::deviceHours) {}
};

class RdmLampHoursHandler final
    : public rdm::RdmFunctionFieldHandler<uint32_t, rdm::LAMP_HOURS, rdm::RDM_ACCESS_GET_SET> {
 public:
  RdmLampHoursHandler() : RdmFunctionFieldHandler(0, 4, &RdmDevice::lampHours) {}
};

class RdmLampStrikesHandler final
    : public rdm::RdmFunctionFieldHandler<uint32_t, rdm::LAMP_STRIKES, rdm::RDM_ACCESS_GET_SET> {
 public:
  RdmLampStrikesHandler() : RdmFunctionFieldHandler(0, 4, &RdmDevice::lampStrikes) {}
};

class RdmLampStateHandler final
    : public rdm::RdmFunctionFieldHandler<uint8_t, rdm::LAMP_STATE, rdm::RDM_ACCESS_GET_SET> {
 public:
  RdmLampStateHandler() : RdmFunctionFieldHandler(0, 1, &RdmDevice::lampState) {}
};

class RdmLampOnModeHandler final
    : public rdm::RdmFunctionFieldHandler<uint8_t, rdm::LAMP_ON_MODE, rdm::RDM_ACCESS_GET_SET> {
 public:
  RdmLampOnModeHandler() : RdmFunctionFieldHandler(0, 1, &RdmDevice::lampOnMode) {}
};

class RdmDevicePowerCyclesHandler final
    : public rdm::RdmFunctionFieldHandler<uint32_t, rdm::DEVICE_POWER_CYCLES,
                                          rdm::RDM_ACCESS_GET_SET> {
 public:
  RdmDevicePowerCyclesHandler() : RdmFunctionFieldHandler(0, 4, &RdmDevice::devicePowerCycles) {}
};
