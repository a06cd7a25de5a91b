#pragma once

// The Tolvex part of an extracted device: the summary values of a Tolvex node's record and one
// JSON value per page the client has read, each written by its API model, with the node's
// universe numbering shifted to the one users see. Pure reads under the tick lock and the
// Tolvex manager's lock; the part is a copy.

#include <optional>

#include "ExtractedDevice.h"
#include "TolvexCue.h"
#include "UnifiedDevice.h"

namespace tolvex {
struct Cue;
struct TolvexDeviceInfo;
}  // namespace tolvex

namespace UIDeviceFactory {

// Nothing when the device has no Tolvex record.
std::optional<ExtractedTolvexPart> fillTolvexDevice(const UnifiedDevice& device);
// The part of one node record.
ExtractedTolvexPart tolvexPartOf(const tolvex::TolvexDeviceInfo& info);
// One cue of a node's cue list as the API shows it.
org::openapitools::server::model::TolvexCue cueModel(const tolvex::Cue& cue);

}  // namespace UIDeviceFactory
