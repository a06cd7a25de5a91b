#pragma once

#include <cstdint>

enum class ProtocolMode : int32_t {
  Active = 0,    // discovers, polls and expires devices
  Passive = 1,   // only listens; devices do not expire (except Sig-Net's)
  Disabled = 2,  // the engine's socket is closed
};
