#pragma once

// The HTTP listener. One I/O thread does sockets, parsing, limits and static files; the
// thread that calls run() is the handler thread, where every handler, pre-routing advice,
// timer and posted closure runs in order, so a blocked handler stalls no socket.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "AccessPolicy.h"
#include "HttpMessage.h"
#include "Router.h"
#include "StaticMount.h"
#include "Timers.h"
#include "Upload.h"
#include "WebSocket.h"
#include "WorkerPool.h"

namespace mx::http::core {

// What the layer tells a client whose request it refuses itself: a code and a sentence.
struct RefusalCause {
  std::string code;
  std::string message;
  bool empty() const { return code.empty(); }
};

struct ServerLimits {
  std::size_t headerBytes = 16 * 1024;
  std::size_t targetBytes = 8 * 1024;
  std::uint64_t anyBodyBytes = 1'207'959'552;
  std::chrono::milliseconds headerTimeout{30'000};
  std::chrono::milliseconds bodyTimeout{30'000};
  std::chrono::milliseconds writeTimeout{60'000};
  std::chrono::milliseconds lingerTimeout{2'000};
  std::uint64_t lingerBytes = 1 << 20;
  std::size_t workerThreads = 4;
  std::size_t workerQueue = 32;
  // Open connections. At the cap an idle connection that has sent no byte yet is closed to
  // make room; only when there is none does accepting wait until one closes.
  std::size_t maxConnections = 1024;
  // From this many open connections on, a new one must send its request header sooner.
  std::size_t pressureConnections = 768;
  std::chrono::milliseconds pressureHeaderTimeout{5'000};
  // Connections not upgraded to WebSocket that one source address may hold; past it that
  // address's oldest idle connection is closed, or else the new one.
  std::size_t maxConnectionsPerAddress = 256;
  UploadLimits upload;
  WsLimits ws;
  // At quit: how long requests in flight may take to be answered, then how long the worker
  // jobs may take before they are left to finish on their own.
  std::chrono::milliseconds quitReplyGrace{5'000};
  std::chrono::milliseconds quitWorkerGrace{5'000};
};

class HttpCore {
 public:
  // `cause` is set for the layer's own refusals (malformed request, limits); empty otherwise.
  using ErrorHandler =
      std::function<Response(unsigned status, const Request&, const RefusalCause& cause)>;
  using PreRoutingAdvice = std::function<std::optional<Response>(const Request&)>;
  using PostHandlingAdvice = std::function<void(const Request&, Response&)>;
  using PreSendingObserver = std::function<void(const Request&, const Response&)>;

  HttpCore(ServerLimits limits, AccessPolicy access);
  ~HttpCore();
  HttpCore(const HttpCore&) = delete;
  HttpCore& operator=(const HttpCore&) = delete;

  // Set up before run().
  Router& router();
  void mountStatic(StaticMount mount);
  // Upgrades GET requests for the endpoint's path; Host and Origin are checked first.
  void setWebSocket(WsEndpoint endpoint);
  void setErrorHandler(ErrorHandler handler);
  void setErrorHandler(std::function<Response(unsigned status, const Request&)> handler);
  void addPreRoutingAdvice(PreRoutingAdvice advice);
  void addPostHandlingAdvice(PostHandlingAdvice advice);
  void addPreSendingObserver(PreSendingObserver observer);

  void post(std::function<void()> fn);  // any thread; runs on the handler thread
  Timers& timers();
  WorkerPool& workers();
  // SIGINT and SIGTERM: each delivery runs `fn` on a thread of its own.
  void onShutdownSignal(std::function<void()> fn);

  // Diagnostics: every `period` on the I/O thread, `report` hears how late the timer fired.
  // Set before run(); `report` runs on the I/O thread and must be quick.
  void probeIoLag(std::chrono::milliseconds period,
                  std::function<void(std::chrono::microseconds late)> report);

  // Throws std::system_error "Cannot listen on A:P: reason". Port 0 takes a free port.
  void listen(const std::string& address, std::uint16_t port);
  std::uint16_t localPort() const;
  const AccessPolicy& access() const;

  // Starts the I/O thread and runs the handler loop on this thread until quit() has let
  // the requests in flight be answered.
  void run();
  // Any thread, idempotent: stops accepting, closes idle connections and WebSocket sessions
  // (1001), gives requests in flight their grace, and cancels the timers; the worker pool
  // takes no new jobs.
  void quit();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace mx::http::core
