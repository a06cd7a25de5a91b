#include "HttpServer.h"

#include <unistd.h>

#include <array>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "ApiResponse.h"
#include "LoggingWsBroadcaster.h"
#include "NetworkLivePublisher.h"
#include "NetworkRefreshScheduler.h"
#include "NotificationPublisher.h"
#include "OVLogSession.h"
#include "OVLogging.h"
#include "ServerStatusPublisher.h"
#include "WritablePaths.h"
#include "WsPayloadLogger.h"
#include "WsRouter.h"
#include "WsServer.h"
#include "WsSubscriptionStore.h"

namespace mx::http {

namespace {
constexpr std::array<std::string_view, 14> kExemptPaths{"/api/rigs",
                                                        "/api/rig/runtime",
                                                        "/api/rig/discovery",
                                                        "/api/rig/discovery/universes",
                                                        "/api/server/config",
                                                        "/api/server/session/logs",
                                                        "/api/server/session/user",
                                                        "/api/server/state",
                                                        "/api/server/pause",
                                                        "/api/server/resume",
                                                        "/api/server/reset",
                                                        "/api/demo/state",
                                                        "/api/demo/start",
                                                        "/api/demo/stop"};
constexpr std::array<std::string_view, 3> kExemptPrefixes{"/api/rigs/", "/api/server/auth/",
                                                          "/api/server/telemetry/"};
constexpr std::string_view kAllowMethods = "GET, POST, PUT, DELETE, OPTIONS";
constexpr std::string_view kAllowHeaders =
    "Content-Type, Authorization, Content-Disposition, X-User-Id";
constexpr std::string_view kExposeHeaders = "Content-Disposition, X-Tarn-Archive-Sha256";

std::filesystem::path programFolder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : exe.parent_path();
}
}  // namespace

bool isRuntimeGateExempt(std::string_view path) {
  for (auto exact : kExemptPaths)
    if (path == exact) return true;
  for (auto prefix : kExemptPrefixes)
    if (path.substr(0, prefix.size()) == prefix) return true;
  return false;
}

std::optional<std::string> extractDeviceIdFromPath(std::string_view path, std::string_view suffix) {
  constexpr std::string_view kPrefix = "/api/device/";
  if (path.size() <= kPrefix.size() + suffix.size()) return std::nullopt;
  if (path.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  if (path.substr(path.size() - suffix.size()) != suffix) return std::nullopt;
  return std::string(path.substr(kPrefix.size(), path.size() - kPrefix.size() - suffix.size()));
}

void removeLeftoverSpoolFiles(const std::filesystem::path& folder) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code ignored;
    if (it->symlink_status(ignored).type() == std::filesystem::file_type::regular)
      std::filesystem::remove(it->path(), ignored);
  }
}

bool sessionUserPresent(const OVLogging::LogSession& session) {
  auto user = session.sessionUser();
  return user.guest || !user.userId.empty() || !user.email.empty() || !user.displayName.empty();
}

HttpServer::HttpServer(RuntimeActive runtimeActive)
    : HttpServer(std::move(runtimeActive), Options{}) {}

HttpServer::HttpServer(RuntimeActive runtimeActive, Options options)
    : runtimeActive_(std::move(runtimeActive)), options_(std::move(options)) {
  // The adapters join the router through installWebSocketApi.
  subscriptionStore_ = std::make_shared<ws::WsSubscriptionStore>();
  wsRouter_ = std::make_shared<ws::WsRouter>(nullptr, nullptr, nullptr, runtimeActive_);
  payloadLogger_ = std::make_shared<ws::WsPayloadLogger>(options_.payloadLog);
  wsServer_ = std::make_shared<ws::WsServer>(wsRouter_, subscriptionStore_, payloadLogger_);
  broadcaster_ = std::make_shared<ws::LoggingWsBroadcaster>(wsServer_, payloadLogger_);
  notificationPublisher_ =
      std::make_shared<ws::NotificationPublisher>(subscriptionStore_.get(), broadcaster_.get());
  core::AccessPolicy access;
  access.extraHosts = options_.allowedHosts;
  access.crossOrigins = options_.allowedOrigins;
  core_ = std::make_unique<core::HttpCore>(options_.limits, std::move(access));
}

HttpServer::~HttpServer() = default;

void HttpServer::addRouteGroup(RouteGroup group) { groups_.push_back(std::move(group)); }

void HttpServer::addPostHandlingAdvice(core::HttpCore::PostHandlingAdvice advice) {
  core_->addPostHandlingAdvice(std::move(advice));
}

void HttpServer::installWebSocketApi(WebSocketApi api) {
  wsRouter_->setAdapters(api.network, api.device, api.server);
  if (api.networkController) {
    refreshScheduler_ = std::make_shared<ws::NetworkRefreshScheduler>(
        *api.networkController, api.refreshPeriodMs, api.refreshLiveData, runtimeActive_);
  }
  if (api.liveProvider) {
    livePublisher_ = std::make_shared<ws::NetworkLivePublisher>(
        *api.liveProvider, *subscriptionStore_, *broadcaster_, api.livePeriodMs, runtimeActive_);
  }
  if (api.networkController) {
    statusPublisher_ = std::make_shared<ws::ServerStatusPublisher>(
        *api.networkController, *subscriptionStore_, *broadcaster_);
  }
  if (api.setNotificationPublisher) api.setNotificationPublisher(notificationPublisher_.get());
  // The first subscriber finds a document ready.
  if (api.refreshLiveData && (!runtimeActive_ || runtimeActive_())) {
    try {
      api.refreshLiveData();
    } catch (const std::exception& e) {
      const char* text = e.what();
      OVLOG(3).message(std::string("[WS][network/live] initial cache refresh failed: ") +
                       (text ? text : "(null)"));
    }
  }
}

void HttpServer::startPublishers() {
  if (refreshScheduler_) refreshScheduler_->start();
  if (livePublisher_) livePublisher_->start();
  if (statusPublisher_) statusPublisher_->start();
}

void HttpServer::stopPublishers() {
  if (statusPublisher_) statusPublisher_->stop();
  if (livePublisher_) livePublisher_->stop();
  if (refreshScheduler_) refreshScheduler_->stop();
}

void HttpServer::installShutdownSignalHandlers(std::function<void()> onShutdown) {
  core_->onShutdownSignal(std::move(onShutdown));
}

void HttpServer::setRuntimeControlHooks(RuntimeControlCallables hooks) {
  runtimeControl_ = std::make_shared<const RuntimeControlCallables>(std::move(hooks));
}

void HttpServer::setDemoLifecycleService(std::shared_ptr<IDemoLifecycle> demo) {
  demo_ = std::move(demo);
}

void HttpServer::post(std::function<void()> fn) { core_->post(std::move(fn)); }
std::shared_ptr<ws::IWsBroadcaster> HttpServer::broadcaster() const { return broadcaster_; }
std::shared_ptr<ws::IWsSubscriptionStore> HttpServer::subscriptionStore() const {
  return subscriptionStore_;
}
INotificationPublisher* HttpServer::notificationPublisher() const {
  return notificationPublisher_.get();
}
core::Timers& HttpServer::timers() { return core_->timers(); }
core::WorkerPool& HttpServer::workers() { return core_->workers(); }
void HttpServer::quit() { core_->quit(); }

std::uint16_t HttpServer::waitUntilListening(std::chrono::milliseconds timeout) {
  std::unique_lock lock(listenMutex_);
  listening_.wait_for(lock, timeout, [this] { return port_ != 0; });
  return port_;
}

core::Response HttpServer::handleApiError(unsigned status, const core::Request& request,
                                          const core::RefusalCause& cause) {
  core::Response response(status);
  if (request.path.rfind("/api/", 0) == 0) {
    nlohmann::json body =
        !cause.empty() ? nlohmann::json{{"code", cause.code}, {"message", cause.message}}
                       : nlohmann::json{{"code", "server_error"},
                                        {"message", status >= 500 ? kErrorHandlerServerText
                                                                  : kErrorHandlerClientText}};
    response.headers.set("Content-Type", "application/json");
    response.body = compactJson(body);
  }
  return response;
}

std::optional<core::Response> HttpServer::answerCorsPreflight(const core::Request& request) const {
  if (request.method != core::Method::Options) return std::nullopt;
  auto origin = request.headers.get("Origin");
  const auto& access = core_->access();
  // Only configured origins get CORS; any other site's preflight is refused outright.
  if (origin && !access.isAllowedCrossOrigin(*origin) && !access.isServerOrigin(*origin))
    return core::Response(403);
  core::Response response(200);
  if (origin && access.isAllowedCrossOrigin(*origin)) {
    response.headers.set("Access-Control-Allow-Origin", std::string(*origin));
    response.headers.set("Vary", "Origin");
  }
  response.headers.set("Access-Control-Allow-Methods", std::string(kAllowMethods));
  response.headers.set("Access-Control-Allow-Headers", std::string(kAllowHeaders));
  return response;
}

std::optional<core::Response> HttpServer::enforceRuntimeAccess(const core::Request& request) const {
  if (request.path.rfind("/api/", 0) != 0) return std::nullopt;
  if (runtimeActive_()) return std::nullopt;
  if (isRuntimeGateExempt(request.path)) return std::nullopt;
  nlohmann::json body = {{"code", "runtime_inactive"}, {"message", kRuntimeGateText}};
  return core::Response::json(503, compactJson(body));
}

void HttpServer::addCorsResponseHeaders(const core::Request& request,
                                        core::Response& response) const {
  if (auto origin = request.headers.get("Origin");
      origin && core_->access().isAllowedCrossOrigin(*origin)) {
    response.headers.set("Access-Control-Allow-Origin", std::string(*origin));
    response.headers.add("Vary", "Origin");
  }
  response.headers.set("Access-Control-Expose-Headers", std::string(kExposeHeaders));
}

void HttpServer::logHttpErrors(const core::Request& request, const core::Response& response) {
  if (response.status < 400) return;
  bool server = response.status >= 500;
  OVLogging::LogBuilder(__FILE__, "HttpServer::setCORSHeaders::<lambda_4>::operator ()", __LINE__)
      .withLevel(server ? 4 : 3)
      .metadata("status", response.status)
      .metadata("method", request.methodName)
      .metadata("path", request.path)
      .message(server ? "Server HTTP error" : "Client HTTP error");
}

void HttpServer::setCORSHeaders() {
  core_->setErrorHandler(&HttpServer::handleApiError);
  core_->addPreRoutingAdvice([this](const core::Request& r) { return answerCorsPreflight(r); });
  core_->addPostHandlingAdvice(
      [this](const core::Request& q, core::Response& r) { addCorsResponseHeaders(q, r); });
  core_->addPreSendingObserver(&HttpServer::logHttpErrors);
}

void HttpServer::setRuntimeAccessControl() {
  if (!runtimeActive_) return;
  core_->addPreRoutingAdvice([this](const core::Request& r) { return enforceRuntimeAccess(r); });
}

void HttpServer::registerRoutes() {
  core_->setWebSocket(wsServer_->endpoint());
  for (auto& group : groups_) group(core_->router());
  // Always there, so a program without runtime controls answers 501 rather than 404.
  registerRuntimeControlRoutes(core_->router(), runtimeControl_);
  registerDemoLifecycleRoutes(core_->router(), demo_, core_->workers());
}

void HttpServer::configureStaticFiles() {
  OVLOG(2).message("Configuring static files");
  core_->router().add({core::Method::Get}, "/", [](const core::Request&, core::Reply reply) {
    reply(core::Response::redirect(302, "/client"));
  });
  core::StaticMount mount;
  mount.root = options_.publicRoot.empty() ? programFolder() / "public" : options_.publicRoot;
  core_->mountStatic(mount);
  OVLOG(2)
      .metadata("root", mount.root.string())
      .message("Static file location configured: / -> /client, /client -> " + mount.root.string() +
               " (with SPA fallback)");
}

void HttpServer::ensureUploadsDirectory() {
  try {
    ensureWritableDirectory(resolveWritableRoot() / "uploads");
    // Image uploads of up to 1 GiB that a killed process left would stay for good.
    removeLeftoverSpoolFiles(ensureWritableDirectory(resolveWritableRoot() / "uploads" / "tolvex"));
    removeLeftoverSpoolFiles(
        ensureWritableDirectory(resolveWritableRoot() / "uploads" / "rdm-ftc"));
  } catch (const std::exception& e) {
    OVLOG(3).error(e.what()).message("Uploads folder unavailable");
  }
}

void HttpServer::run(std::uint16_t port, const std::string& address, int threadCount) {
  if (threadCount != 1) throw std::invalid_argument("HttpServer runs with exactly one thread");
  startPublishers();
  // The publishers stop when the loop has returned, and also when the listener never came up.
  struct PublisherStop {
    HttpServer* server;
    ~PublisherStop() { server->stopPublishers(); }
  } publisherStop{this};
  setCORSHeaders();
  setRuntimeAccessControl();
  registerRoutes();
  configureStaticFiles();
  ensureUploadsDirectory();
  OVLOG(2).metadata("ip", address).metadata("port", port).message("Starting HTTP server");
  core_->listen(address, port);
  std::uint16_t bound = core_->localPort();
  const std::string url = "http://" + address + ":" + std::to_string(bound) + "/client";
  OVLOG(2).metadata("url", url).message("Client available");
  if (options_.announceClientUrl) std::cout << "Client available at " << url << std::endl;
  if (!core::AccessPolicy::isLoopback(address))
    OVLOG(3)
        .metadata("ip", address)
        .message("HTTP server listens beyond this host: " + address +
                 " (anyone on that network can reach the API)");
  {
    std::lock_guard lock(listenMutex_);
    port_ = bound;
  }
  listening_.notify_all();
  core_->run();
}

}  // namespace mx::http
