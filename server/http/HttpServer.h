#pragma once

// The server's HTTP front end: the gates every request passes (CORS, the runtime gate, the
// error shapes and the error log), the static client and the route groups, over HttpCore.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HttpCore.h"
#include "RuntimeControlRoutes.h"
#include "WsPayloadLogOptions.h"

class INetworkController;
class INetworkLiveProvider;
class INotificationPublisher;

namespace mx::ws {
class IWsBroadcaster;
class IWsHandler;
class LoggingWsBroadcaster;
class NetworkLivePublisher;
class NotificationPublisher;
class NetworkRefreshScheduler;
class ServerStatusPublisher;
class WsPayloadLogger;
class IWsSubscriptionStore;
class WsRouter;
class WsServer;
class WsSubscriptionStore;
}  // namespace mx::ws

namespace OVLogging {
class LogSession;
}

namespace mx::http {

inline constexpr std::string_view kErrorHandlerServerText =
    "The Marlix server is not available. Please retry. If the problem continues, restart Marlix.";
inline constexpr std::string_view kErrorHandlerClientText =
    "The requested Marlix service is not available. Please restart Marlix and try again.";
inline constexpr std::string_view kRuntimeGateText = "Open a Rig before using this feature.";
inline constexpr std::string_view kSessionUserRequiredText = "A session user is required";

// Paths the runtime gate lets through while no runtime is active (byte-exact, case-sensitive).
bool isRuntimeGateExempt(std::string_view path);

// The id of "/api/device/" + id + suffix, or nothing.
std::optional<std::string> extractDeviceIdFromPath(std::string_view path, std::string_view suffix);

// Deletes the regular files in `folder` (not what symlinks point at): spool files a killed
// process left behind.
void removeLeftoverSpoolFiles(const std::filesystem::path& folder);

// The session-user gate: a guest, or a user id, e-mail or name.
bool sessionUserPresent(const OVLogging::LogSession& session);

class HttpServer {
 public:
  using RuntimeActive = std::function<bool()>;
  // A group of routes, registered by run() in the order added (a later route with the same
  // method and pattern replaces an earlier one).
  using RouteGroup = std::function<void(core::Router&)>;
  using WsPayloadLogOptions = mx::http::WsPayloadLogOptions;

  struct Options {
    std::vector<std::string> allowedHosts;    // server.http.allowed_hosts
    std::vector<std::string> allowedOrigins;  // server.http.allowed_origins
    std::filesystem::path publicRoot;         // empty: "public" beside the program
    core::ServerLimits limits;
    WsPayloadLogOptions payloadLog;
    // Also print "Client available at URL" on the standard output once listening.
    bool announceClientUrl = false;
  };

  // The WebSocket adapters and what the periodic publishers read; all outlive the server.
  struct WebSocketApi {
    std::shared_ptr<ws::IWsHandler> network, device, server;
    INetworkLiveProvider* liveProvider = nullptr;     // network/live; none: no such pushes
    INetworkController* networkController = nullptr;  // refresh and server/status; none: neither
    // The live-data rebuild after each refresh, also run once here to prime the cache.
    std::function<void()> refreshLiveData;
    int64_t refreshPeriodMs = 1000;
    int64_t livePeriodMs = 1000;
    // Receives the server's "notifications/live" publisher (the network core's setter).
    std::function<void(INotificationPublisher*)> setNotificationPublisher;
  };

  explicit HttpServer(RuntimeActive runtimeActive);
  HttpServer(RuntimeActive runtimeActive, Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void addRouteGroup(RouteGroup group);
  // Runs on every answer after its handler, in the order added.
  void addPostHandlingAdvice(core::HttpCore::PostHandlingAdvice advice);
  // Before run: the adapters join the router, the publishers are built (run starts them).
  void installWebSocketApi(WebSocketApi api);
  void installShutdownSignalHandlers(std::function<void()> onShutdown);
  // Before run: the runtime-control routes answer through these (an empty callable: 501).
  void setRuntimeControlHooks(RuntimeControlCallables hooks);
  // Before run: the demo routes exist only when a service is set when run registers them.
  void setDemoLifecycleService(std::shared_ptr<IDemoLifecycle> demo);

  // Blocks until quit(). threadCount must be 1 (std::invalid_argument otherwise); a listen
  // failure throws std::system_error.
  void run(std::uint16_t port, const std::string& address, int threadCount);
  void quit();
  // The bound port once run() listens; 0 when it did not within `timeout`.
  std::uint16_t waitUntilListening(std::chrono::milliseconds timeout);

  void post(std::function<void()> fn);
  // The pushes of the publishers outside the front end go through these.
  std::shared_ptr<ws::IWsBroadcaster> broadcaster() const;
  std::shared_ptr<ws::IWsSubscriptionStore> subscriptionStore() const;
  // Over the store and the broadcaster; lives as long as the server.
  INotificationPublisher* notificationPublisher() const;
  core::Timers& timers();
  core::WorkerPool& workers();

  // The chain's steps, public for tests.
  // A refusal of the layer's own (a malformed request, a limit) tells what was wrong; the
  // rest get the fixed texts.
  static core::Response handleApiError(unsigned status, const core::Request& request,
                                       const core::RefusalCause& cause = {});
  std::optional<core::Response> answerCorsPreflight(const core::Request& request) const;
  std::optional<core::Response> enforceRuntimeAccess(const core::Request& request) const;
  void addCorsResponseHeaders(const core::Request& request, core::Response& response) const;
  static void logHttpErrors(const core::Request& request, const core::Response& response);

 private:
  void setCORSHeaders();
  void setRuntimeAccessControl();
  void registerRoutes();
  void configureStaticFiles();
  void ensureUploadsDirectory();
  void startPublishers();
  void stopPublishers();

  RuntimeActive runtimeActive_;
  Options options_;
  std::vector<RouteGroup> groups_;
  std::shared_ptr<const RuntimeControlCallables> runtimeControl_;
  std::shared_ptr<IDemoLifecycle> demo_;
  std::shared_ptr<ws::WsSubscriptionStore> subscriptionStore_;
  std::shared_ptr<ws::WsRouter> wsRouter_;
  std::shared_ptr<ws::WsPayloadLogger> payloadLogger_;
  std::shared_ptr<ws::WsServer> wsServer_;
  std::shared_ptr<ws::LoggingWsBroadcaster> broadcaster_;
  std::shared_ptr<ws::NetworkRefreshScheduler> refreshScheduler_;
  std::shared_ptr<ws::NetworkLivePublisher> livePublisher_;
  std::shared_ptr<ws::ServerStatusPublisher> statusPublisher_;
  std::shared_ptr<ws::NotificationPublisher> notificationPublisher_;
  std::unique_ptr<core::HttpCore> core_;
  std::mutex listenMutex_;
  std::condition_variable listening_;
  std::uint16_t port_ = 0;
};

}  // namespace mx::http
