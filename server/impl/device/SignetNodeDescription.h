#pragma once

// The Sig-Net part of an extracted device: the few values of a node record that map onto the
// device row, and one description line per further fact the node reports, which the row
// shows as its product details when RDM gives none.

#include "ExtractedDevice.h"
#include "UnifiedDevice.h"

namespace UIDeviceFactory {

// Every member absent when the device has no Sig-Net record.
ExtractedSignetPart describeSignetNode(const UnifiedDevice& device);

}  // namespace UIDeviceFactory
