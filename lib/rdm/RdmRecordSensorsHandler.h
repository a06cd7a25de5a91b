#pragma once

#include "RdmHandler.h"

// RECORD_SENSORS (SET only): copies present values into recorded values.
class RdmRecordSensorsHandler final : public RdmHandler {
 public:
  RdmRecordSensorsHandler();
  void handleSet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;
};
