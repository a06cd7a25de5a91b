#pragma once

#include <cstdint>

namespace mx::http {

// How the WebSocket layer logs message payloads (`server.logging.ws_payload.*`).
struct WsPayloadLogOptions {
  bool enabled = true;
  int64_t networkLiveIntervalMs = 30000;  // network/live payloads at most this often
  int64_t maxPayloadBytes = 65536;        // longer payloads are cut
};

}  // namespace mx::http
