#pragma once

// The one table of RDM parameter handlers: 46 process-wide handler objects, sorted by PID
// once at static initialisation, so every engine of the process shares them read-only.

#include <array>
#include <cstdint>
#include <span>

#include "RdmHandler.h"
#include "StringFunctions.h"

struct RdmDevice;

inline constexpr size_t kRdmHandlerCount = 46;
using RdmHandlerTableEntry = HandlerTableEntry<RdmHandler>;
using RdmHandlerTable = std::array<RdmHandlerTableEntry, kRdmHandlerCount>;

// Sorted by ascending PID.
const RdmHandlerTable& rdmHandlerTable();
// Binary search; null for a PID absent from the table.
RdmHandler* findRdmHandler(std::span<const RdmHandlerTableEntry> table, uint16_t pid);

// Every PID of the table but the discovery PIDs, SUPPORTED_PARAMETERS, DEVICE_INFO and
// IDENTIFY_DEVICE (which E1.20 requires and never lists), ascending without duplicates.
void buildSupportedParameterList(std::span<const RdmHandlerTableEntry> table, RdmDevice& local);
