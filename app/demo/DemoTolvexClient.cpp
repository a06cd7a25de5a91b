#include "DemoTolvexClient.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "DemoRuntime.h"

namespace mx::demo {

namespace {

using nimbrel::webui::AuthResponse;
using tolvex::HttpResult;

constexpr const char* kFormContentType = "application/x-www-form-urlencoded";
constexpr const char* kFileContentType = "application/octet-stream";
constexpr std::string_view kMultipartPrefix = "multipart/form-data";

struct Router {
  std::mutex lock;  // also held for every whole exchange
  std::optional<DemoTolvexTarget> target;
  std::filesystem::path root;
  std::atomic<uint64_t> uploadCounter{1};  // never reset: spooled names stay unique
};

Router& router() {
  static Router instance;
  return instance;
}

HttpResult resultOfStatus(int status) {
  if (status >= 200 && status <= 299) return HttpResult::Success;
  if (status == 401 || status == 403) return HttpResult::AuthRequired;
  if (status == 404) return HttpResult::NotFound;
  return HttpResult::DeviceError;
}

// Creates the folder and its missing parents, each new one private to this process's user.
void createPrivateFolder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) throw std::filesystem::filesystem_error("create_directories", folder, error);
  for (const std::filesystem::path& part :
       {folder.parent_path().parent_path(), folder.parent_path(), folder}) {
    ::chmod(part.c_str(), 0700);
  }
}

// Writes the body to `file` (mode 0600, never through a symbolic link). A failure leaves a
// missing or partial file; the request goes on with its path.
void writeSpoolFile(const std::filesystem::path& file, const std::string& body) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  size_t written = 0;
  while (written < body.size()) {
    const ssize_t n = ::write(fd, body.data() + written, body.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += size_t(n);
  }
  ::close(fd);
}

void appendFileBytes(std::string& body, const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return;
  body.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

void installDemoTolvexRouter(DemoTolvexTarget target, const std::filesystem::path& root) {
  Router& state = router();
  std::lock_guard guard(state.lock);
  if (state.target) throw std::runtime_error("Demo TOLVEX router already installed");
  state.target = std::move(target);
  state.root = root;
}

void installDemoTolvexRouter(DemoRuntime& runtime, const std::filesystem::path& root) {
  DemoTolvexTarget target;
  target.exchange = [&runtime](const std::string& host, const DemoTolvexRequest& request) {
    return runtime.exchangeTolvex(host, request);
  };
  target.completeHeld = [&runtime](const std::string& host, const DemoTolvexRequest& request) {
    return runtime.completeHeldTolvex(host, request);
  };
  installDemoTolvexRouter(std::move(target), root);
}

void uninstallDemoTolvexRouter() {
  Router& state = router();
  std::lock_guard guard(state.lock);
  state.target.reset();
  state.root.clear();
}

std::unique_ptr<tolvex::IHttpClient> createDemoTolvexHttpClient() {
  return std::make_unique<Client>();
}

DemoUrlParts splitDemoUrl(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t slash = url.find('/', hostStart);
  const std::string hostPart =
      url.substr(hostStart, slash == std::string::npos ? std::string::npos : slash - hostStart);
  DemoUrlParts parts;
  parts.host = hostPart.substr(0, hostPart.find(':'));
  parts.path = slash == std::string::npos ? "/" : url.substr(slash);
  return parts;
}

std::string buildDemoMultipartBody(const std::vector<tolvex::IHttpClient::MultipartPart>& parts) {
  const std::string boundary = kDemoMultipartBoundary;
  std::string body;
  for (const tolvex::IHttpClient::MultipartPart& part : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
    if (!part.filename.empty()) body += "; filename=\"" + part.filename + "\"";
    body += "\r\n";
    if (!part.contentType.empty()) body += "Content-Type: " + part.contentType + "\r\n";
    body += "\r\n";
    if (!part.filePath.empty()) {
      appendFileBytes(body, part.filePath);
    } else {
      body.append(part.data.begin(), part.data.end());
    }
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return body;
}

Client::Client(MonotonicNanos monotonic)
    : monotonic_(monotonic ? std::move(monotonic) : MonotonicNanos(monotonicNanos)) {}

// Results still waiting are dropped unseen.
Client::~Client() = default;

void Client::get(const std::string& url, const ResultCallback& onResult, const std::string&) {
  performRequest("GET", url, "", "", onResult);
}

void Client::post(const std::string& url, const FormFields& fields, const ResultCallback& onResult,
                  const std::string&) {
  std::string body;
  for (const auto& [key, value] : fields) {
    if (!body.empty()) body += '&';
    body += key + "=" + value;
  }
  performRequest("POST", url, kFormContentType, std::move(body), onResult);
}

void Client::uploadFile(const std::string& url, const std::string& fieldName,
                        const std::string& fileName, const std::vector<uint8_t>& data,
                        const ProgressCallback& onProgress, const ResultCallback& onResult,
                        const std::string& requestId) {
  std::vector<MultipartPart> parts;
  parts.emplace_back(fieldName, fileName, kFileContentType, data);
  uploadMultipart(url, parts, onProgress, onResult, requestId);
}

void Client::uploadMultipart(const std::string& url, const std::vector<MultipartPart>& parts,
                             const ProgressCallback& onProgress, const ResultCallback& onResult,
                             const std::string&) {
  std::string body = buildDemoMultipartBody(parts);
  if (onProgress) onProgress(body.size(), body.size());
  performRequest("POST", url,
                 std::string(kMultipartPrefix) + "; boundary=" + kDemoMultipartBoundary,
                 std::move(body), onResult);
}

void Client::downloadFile(const std::string& url, const ProgressCallback& onProgress,
                          const BytesResultCallback& onResult, const std::string&) {
  performRequest("GET", url, "", "",
                 [onProgress, onResult](HttpResult result, const std::string& body) {
                   const std::vector<uint8_t> bytes(body.begin(), body.end());
                   if (onProgress) onProgress(bytes.size(), bytes.size());
                   if (onResult) onResult(result, bytes);
                 });
}

void Client::setTimeout(uint32_t timeoutMs) {
  std::lock_guard guard(lock_);
  timeLimitMs_ = timeoutMs;
}

void Client::cancel() {
  std::lock_guard guard(lock_);
  pending_.clear();
  cancelled_ = true;
}

void Client::enqueue(Completion completion) {
  std::lock_guard guard(lock_);
  if (!cancelled_) pending_.push_back(std::move(completion));
}

void Client::performRequest(const std::string& method, const std::string& url,
                            const std::string& contentType, std::string body,
                            const ResultCallback& onResult) {
  uint32_t timeLimitMs = 0;
  {
    std::lock_guard guard(lock_);
    timeLimitMs = timeLimitMs_;
  }
  Completion completion;
  completion.callback = onResult;
  if (timeLimitMs == 0) {
    completion.result = HttpResult::Timeout;
    enqueue(std::move(completion));
    return;
  }

  const DemoUrlParts parts = splitDemoUrl(url);
  DemoTolvexRequest request{method, parts.path, contentType, std::move(body)};
  Router& state = router();

  std::optional<std::filesystem::path> spooled;
  if (contentType.starts_with(kMultipartPrefix)) {
    std::lock_guard guard(state.lock);
    if (!state.root.empty()) {
      const std::filesystem::path folder = state.root / "demo-router" / "tolvex" / "uploads";
      createPrivateFolder(folder);
      const uint64_t number = state.uploadCounter.fetch_add(1);
      spooled = folder / ("multipart-" + std::to_string(number) + ".body");
      writeSpoolFile(*spooled, request.body);
      request.body = spooled->string();
    }
  }

  TolvexHttpResult answer;
  {
    std::lock_guard guard(state.lock);
    if (state.target && state.target->exchange)
      answer = state.target->exchange(parts.host, request);
  }
  if (spooled) {
    std::error_code ignored;
    std::filesystem::remove(*spooled, ignored);
  }

  if (answer.reply) {
    completion.result = resultOfStatus(answer.reply->status);
    completion.body = std::move(answer.reply->body);
  } else if (answer.held.count() > 0) {
    // Held like a slow device: the answer comes when the hold ends, unless the time limit
    // ends first. A spooled body is gone by then, so only bodiless holds get their answer.
    const int64_t now = monotonic_();
    const int64_t limitNanos = int64_t(timeLimitMs) * 1'000'000;
    const int64_t holdNanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(answer.held).count();
    if (holdNanos < limitNanos && !spooled) {
      completion.dueNanos = now + holdNanos;
      completion.heldRequest.emplace(parts.host, std::move(request));
    } else {
      completion.dueNanos = now + limitNanos;
      completion.result = HttpResult::Timeout;
    }
  }
  enqueue(std::move(completion));
}

void Client::dispatchCompletions() {
  std::deque<Completion> ready;
  {
    std::lock_guard guard(lock_);
    cancelled_ = false;
    const int64_t now = pending_.empty() ? 0 : monotonic_();
    std::deque<Completion> waiting;
    for (Completion& completion : pending_) {
      if (completion.dueNanos && *completion.dueNanos > now) {
        waiting.push_back(std::move(completion));
      } else {
        ready.push_back(std::move(completion));
      }
    }
    pending_ = std::move(waiting);
  }
  for (Completion& completion : ready) {
    if (completion.heldRequest) {
      Router& state = router();
      std::optional<AuthResponse> reply;
      {
        std::lock_guard guard(state.lock);
        if (state.target && state.target->completeHeld)
          reply = state.target->completeHeld(completion.heldRequest->first,
                                             completion.heldRequest->second);
      }
      completion.result = reply ? resultOfStatus(reply->status) : HttpResult::Unreachable;
      completion.body = reply ? std::move(reply->body) : std::string();
    }
    if (completion.callback) completion.callback(completion.result, completion.body);
  }
}

}  // namespace mx::demo
