#pragma once

#include <cstdint>
#include <unordered_set>

#include "RdmParameterId.h"

namespace rdm {

// The identity parameters: what the field poller's burst mode polls at its short interval
// and checks before burst mode completes.
inline const std::unordered_set<uint16_t> kIdentityParameterIds{
    DEVICE_LABEL, MANUFACTURER_LABEL, DEVICE_MODEL_DESCRIPTION, DEVICE_INFO};

// The interface parameters.
inline const std::unordered_set<uint16_t> kInterfaceParameterIds{DEVICE_INFO, LIST_INTERFACES};

}  // namespace rdm
