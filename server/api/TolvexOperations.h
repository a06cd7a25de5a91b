#pragma once

// The device-family property operations, one row each in the order their members are tested:
// the request member, the activity name, the scope action, the device-controller call and the
// WebSocket request suffix. Naming, dispatch and the WebSocket routes all read this one table,
// so they cannot drift apart.

#include <span>

#include "CommandResult.h"
#include "IDeviceController.h"
#include "ResolvedDevice.h"
#include "UpdateTolvexProperty.h"

namespace mx::core {

struct TolvexOperation {
  const char* member;    // JSON key of the request member
  const char* activity;  // property text of records and activity entries
  const char* action;    // request-scope action
  const char* wsSuffix;  // after "device/update/tolvex/"
  bool (*isSet)(const org::openapitools::server::model::UpdateTolvexProperty&);
  // Hands the member to its controller operation. The emergency-cue test with a false flag
  // calls nothing and answers DeviceError::Unsupported.
  CommandResult (*dispatch)(IDeviceController&, const ResolvedDevice&,
                            const org::openapitools::server::model::UpdateTolvexProperty&);
};

// All rows, in test order.
std::span<const TolvexOperation> tolvexOperations();
// The first row whose member is set, or null.
const TolvexOperation* firstTolvexOperation(
    const org::openapitools::server::model::UpdateTolvexProperty& update);
// How many members are set; the emergency-cue test counts whatever its flag.
int countTolvexOperations(const org::openapitools::server::model::UpdateTolvexProperty& update);

}  // namespace mx::core
