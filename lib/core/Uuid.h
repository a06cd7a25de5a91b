#pragma once

#include <array>
#include <cstdint>

// 16 bytes in text order. ACN CIDs share the representation.
using Uuid = std::array<uint8_t, 16>;
using AcnCid = std::array<uint8_t, 16>;
