#pragma once

// The demo server's Tolvex HTTP client: no socket is opened; each request is handed, in this
// process, to the Tolvex emulation of the simulated device whose address is the request's
// host. One process-wide router says where requests go. Requests run at once on the calling
// thread under the router lock (so all clients reach the devices one at a time); their
// results wait in the client until its next completion pass.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "AuthTypes.h"
#include "IHttpClient.h"
#include "MonotonicClock.h"
#include "TolvexDeviceEmulator.h"

namespace mx::demo {

class DemoRuntime;

// One request as the emulation sees it; `body` is the spooled file's path for multipart.
struct DemoTolvexRequest {
  std::string method;
  std::string path;
  std::string contentType;
  std::string body;
};

// Where the router sends requests, by host: the exchange (no reply: no device there), and the
// completion of a request the device held.
struct DemoTolvexTarget {
  std::function<TolvexHttpResult(const std::string& host, const DemoTolvexRequest& request)>
      exchange;
  std::function<std::optional<nimbrel::webui::AuthResponse>(const std::string& host,
                                                            const DemoTolvexRequest& request)>
      completeHeld;
};

inline constexpr const char* kDemoTolvexClientAddress = "10.42.0.1";
inline constexpr const char* kDemoMultipartBoundary = "MarlixDemoBoundary";

// Throws std::runtime_error "Demo TOLVEX router already installed" while one is set.
// Multipart bodies are spooled under `root`/demo-router/tolvex/uploads (none when empty).
void installDemoTolvexRouter(DemoRuntime& runtime, const std::filesystem::path& root);
void installDemoTolvexRouter(DemoTolvexTarget target, const std::filesystem::path& root);
void uninstallDemoTolvexRouter();

// The controller's factory: one client per Tolvex device.
std::unique_ptr<tolvex::IHttpClient> createDemoTolvexHttpClient();

// Host and path of a URL: the port is dropped, a missing path is "/".
struct DemoUrlParts {
  std::string host;
  std::string path;
};
DemoUrlParts splitDemoUrl(const std::string& url);

// The multipart/form-data body of `parts`, with the demo's boundary.
std::string buildDemoMultipartBody(const std::vector<tolvex::IHttpClient::MultipartPart>& parts);

class Client : public tolvex::IHttpClient {
 public:
  static constexpr uint32_t kDefaultTimeLimitMs = 5000;

  explicit Client(MonotonicNanos monotonic = monotonicNanos);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void get(const std::string& url, const ResultCallback& onResult,
           const std::string& requestId) override;
  void post(const std::string& url, const FormFields& fields, const ResultCallback& onResult,
            const std::string& requestId) override;
  void uploadFile(const std::string& url, const std::string& fieldName, const std::string& fileName,
                  const std::vector<uint8_t>& data, const ProgressCallback& onProgress,
                  const ResultCallback& onResult, const std::string& requestId) override;
  void uploadMultipart(const std::string& url, const std::vector<MultipartPart>& parts,
                       const ProgressCallback& onProgress, const ResultCallback& onResult,
                       const std::string& requestId) override;
  void downloadFile(const std::string& url, const ProgressCallback& onProgress,
                    const BytesResultCallback& onResult, const std::string& requestId) override;
  void setTimeout(uint32_t timeoutMs) override;
  void cancel() override;
  // Runs the callbacks of every finished request in order, with no lock held. A request the
  // device held finishes once its hold is over (completed by the device), or with a time-out
  // once the time limit is over, whichever comes first.
  void dispatchCompletions() override;

 private:
  struct Completion {
    tolvex::HttpResult result = tolvex::HttpResult::Unreachable;
    std::string body;
    ResultCallback callback;
    // A held request: due time, and (when the hold ends before the time limit) what the
    // device completes then.
    std::optional<int64_t> dueNanos;
    std::optional<std::pair<std::string, DemoTolvexRequest>> heldRequest;
  };

  void performRequest(const std::string& method, const std::string& url,
                      const std::string& contentType, std::string body,
                      const ResultCallback& onResult);
  void enqueue(Completion completion);

  const MonotonicNanos monotonic_;
  std::mutex lock_;
  std::deque<Completion> pending_;
  uint32_t timeLimitMs_ = kDefaultTimeLimitMs;
  bool cancelled_ = false;
};

}  // namespace mx::demo
