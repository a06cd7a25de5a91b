#pragma once

// What a program hands the controller to build it on: the process clock, the socket factory,
// how sockets are bound, the HTTP client factory of the Tolvex clients and, optionally, the
// monotonic clock of the schedulers and the builder of the Sig-Net support.

#include <cstdint>

#include "HttpClientFactory.h"
#include "MonotonicClock.h"
#include "SignetControllerSupport.h"

class OVSystemTimeInterface;
class UdpSocketFactory;

struct OVControllerPlatform {
  OVSystemTimeInterface* timeInterface = nullptr;               // required; outlives the controller
  UdpSocketFactory* udpFactory = nullptr;                       // required; outlives the controller
  int32_t socketMode = 0;                                       // 1: Direct, else PerLink
  tolvex::HttpClientFactory tolvexHttpClientFactory = nullptr;  // required
  // Step timer, discovery windows, poll manager and socket manager.
  MonotonicNanos monotonic = monotonicNanos;
  ovcontroller::signet_support::ControllerSupportFactory signetSupport;
};
