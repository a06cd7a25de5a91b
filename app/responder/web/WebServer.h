#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "AuthTypes.h"

// A small blocking HTTP/1.1 server of a simulated device: one thread, one connection at a time,
// one request per connection. Its handlers decide what it answers beyond the default routes.
class WebServer {
 public:
  struct Options {
    bool serveAssets = false;
    bool serveConfigRaw = false;
    bool serveDevices = false;
    bool serveTolvexPages = false;
  };

  using TextProvider = std::function<std::string()>;
  using UploadHandler = std::function<nimbrel::webui::AuthResponse(
      const std::string& contentType, const std::string& spooledBodyPath,
      const std::string& remoteAddress)>;
  using RequestHandler = std::function<std::optional<nimbrel::webui::AuthResponse>(
      const nimbrel::webui::AuthRequest&)>;

  static constexpr std::size_t kHeaderLimit = 8192;
  static constexpr std::uint64_t kUploadBodyLimit = 0x60000000;  // 1.5 GiB
  static constexpr std::uint64_t kBodyLimit = 1024 * 1024;       // every route but the upload
  static constexpr std::chrono::milliseconds kDefaultIoDeadline{10000};

  WebServer(std::string bindAddress, std::uint16_t port, TextProvider configRawProvider,
            TextProvider devicesProvider, UploadHandler uploadHandler,
            TextProvider updateTipsProvider, TextProvider uploadInfoProvider,
            RequestHandler requestHandler, Options options, std::string name);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  void start();
  void stop();

  // Time a peer may take to send its request header, between two pieces of its body, and to
  // take the reply. Set before `start`.
  void setIoDeadline(std::chrono::milliseconds deadline) { ioDeadline_ = deadline; }

  // The folder (mode 0700, made once per process) that holds the request body spool files.
  static std::string spoolFolder();

 private:
  struct Io;

  void run();
  void serveConnection();
  nimbrel::webui::AuthResponse dispatch(nimbrel::webui::AuthRequest& request,
                                        const std::string& spoolPath);
  nimbrel::webui::AuthResponse routeDefault(const nimbrel::webui::AuthRequest& request,
                                            const std::string& target) const;
  bool isUploadRoute(const std::string& target) const;

  std::string bindAddress_;
  std::uint16_t port_;
  TextProvider configRawProvider_;
  TextProvider devicesProvider_;
  UploadHandler uploadHandler_;
  TextProvider updateTipsProvider_;
  TextProvider uploadInfoProvider_;
  RequestHandler requestHandler_;
  Options options_;
  std::string name_;
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::chrono::milliseconds ioDeadline_ = kDefaultIoDeadline;
  std::unique_ptr<Io> io_;
};
