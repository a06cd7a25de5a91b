#pragma once

// The server program's platform: the controller on the real network through UDP sockets
// (live mode) or on a recorded pcap file (replay mode), with the system clock and the
// threaded HTTP client for Tolvex nodes. Only marlix-server links this, so the demo program
// never carries live network I/O.

#include <cstdint>
#include <memory>
#include <string>

#include "ServerBootstrapOptions.h"

class OVConfig;
class OVController;

// The network-link manager over the host's interfaces and createOVController; no hooks,
// demo mode offered, the runtime started when a rig is opened.
ServerPlatformProviders makeProductionPlatformProviders();

// Replay when the options name a capture file, else live; the protocol step budget from
// `config`, clamped to 1..1000 ms (a clamped value is logged).
std::unique_ptr<OVController> createOVController(const ServerBootstrapOptions& options,
                                                 const OVConfig& config);

// Each controller owns a new system clock and its socket factory: capturing sockets over
// live ones, or sockets replaying `filePath` at `speed` (greater than 0).
std::unique_ptr<OVController> createLiveOVController();
std::unique_ptr<OVController> createReplayOVController(const std::string& filePath, double speed);

inline constexpr int32_t kProtocolTickMinMs = 4;
inline constexpr int32_t kProtocolTickMaxMs = 1000;
// What the controller runs with for a configured step budget.
int32_t effectiveProtocolTickMaxDurationMs(int32_t requestedMs);
