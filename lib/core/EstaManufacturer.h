#pragma once

#include <cstdint>

// The system's own ESTA manufacturer id: the manufacturer part of the default local RDM UID
// and of the Sig-Net manager TUID. Taken from E1.20's prototype range 0x7FF0-0x7FFF, which
// is set aside for equipment without an assigned id.
constexpr uint16_t ownEstaManufacturerId = 0x7FF0;

static_assert(ownEstaManufacturerId >= 0x7FF0 && ownEstaManufacturerId <= 0x7FFF);
