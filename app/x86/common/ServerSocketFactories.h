#pragma once

// The server program's two socket factories: live sockets wrapped for packet capture, or
// the replay of a pcap file.

#include <memory>
#include <string>

#include "UdpSocketFactory.h"

// The first part of every capture file name of the server program.
inline constexpr const char* kServerCaptureNamePrefix = "nimbrel_udp";

// BoostUdpSockets, each wrapped in a capturing socket.
std::unique_ptr<UdpSocketFactory> makeLiveUdpSocketFactory();
// Replay sockets over `filePath` at `speed` (greater than 0).
std::unique_ptr<UdpSocketFactory> makeReplayUdpSocketFactory(const std::string& filePath,
                                                             double speed);
