#pragma once

// The controller type the providers' factory returns. Until the controller core's own header
// is in the tree, an empty class of that name stands in, so tests can build providers; once
// the header exists it is used and the stand-in is gone.

#if __has_include("OVController.h")
#include "OVController.h"
#else
class OVController {};
#endif
