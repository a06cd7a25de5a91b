#pragma once

// The host's network interfaces as the API lists them, read from the process's link manager.

#include <vector>

#include "HostNetworkInterface.h"

// One entry per host link of the link manager, in its order; an error record and no entries
// when the process has no link manager.
std::vector<org::openapitools::server::model::HostNetworkInterface> discoverNetworkInterfaces();
