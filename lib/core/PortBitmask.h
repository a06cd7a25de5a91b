#pragma once

#include <cstdint>
#include <vector>

// The port numbers 1 to 8 of the set bits 0 to 7 of a device's port mask, ascending (mask 5
// gives 1 and 3). Higher bits are ignored: these devices have at most eight ports.
std::vector<int32_t> bitmaskToPortNumbers(uint32_t mask);
