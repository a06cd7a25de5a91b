#pragma once

// The Art-Net, LLRP and RDM parts of an extracted device: what each protocol's record of a
// unified device tells, with every text from a fixed-width field cleaned. Pure reads: the
// caller holds the tick lock, so no record changes underneath, and the part is a copy.

#include "ExtractedDevice.h"
#include "UnifiedDevice.h"

namespace UIDeviceFactory {

// Each gives the part with every member absent when the device has no record of its protocol.
ExtractedProtocolPart fillArtNetDevice(const UnifiedDevice& device);
ExtractedProtocolPart fillLlrpDevice(const UnifiedDevice& device);
ExtractedProtocolPart fillRdmDevice(const UnifiedDevice& device);

}  // namespace UIDeviceFactory
