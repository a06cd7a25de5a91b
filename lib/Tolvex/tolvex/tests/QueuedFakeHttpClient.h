#pragma once

// A Tolvex HTTP client for the manager tests: every request waits in one hub until the test
// finishes it, and a finished request's callback runs only in its own client's next
// dispatchCompletions, in the order the test finished them. Cancelling or destroying a client
// drops its undelivered requests. Thread-safe, so threaded tests can use it as well; a
// responder may finish every request as it arrives.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "HttpClientFactory.h"
#include "IHttpClient.h"
#include "TolvexPageFixtures.h"

namespace tolvex::test {

enum class RequestState { Open, Finished, Delivered, Dropped };

struct QueuedRequest {
  int client = 0;
  std::string method;
  std::string url;
  std::string requestId;
  IHttpClient::FormFields fields;  // of a POST
  RequestState state = RequestState::Open;
  HttpResult result = HttpResult::Success;
  std::string body;
  uint64_t finishedAs = 0;  // order among finished requests
  IHttpClient::ResultCallback onResult;
};

class QueuedHttpHub {
 public:
  // What a responder answers for a URL; nothing leaves the request open.
  using Responder =
      std::function<std::optional<std::pair<HttpResult, std::string>>(const std::string& url)>;

  static QueuedHttpHub*& current() {
    static QueuedHttpHub* hub = nullptr;
    return hub;
  }

  void setResponder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }
  // Runs in every client's destructor, on the destroying thread.
  void setDestroyHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    destroyHook_ = std::move(hook);
  }
  void clientDestroyed(int client) {
    drop(client);
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      hook = destroyHook_;
    }
    if (hook) hook();
  }

  // Copies without their callbacks, oldest first.
  std::vector<QueuedRequest> requests() const {
    std::lock_guard lock(mutex_);
    std::vector<QueuedRequest> copies = requests_;
    for (QueuedRequest& copy : copies) copy.onResult = nullptr;
    return copies;
  }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  // URLs of the open requests, oldest first.
  std::vector<std::string> openUrls() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> urls;
    for (const QueuedRequest& request : requests_) {
      if (request.state == RequestState::Open) urls.push_back(request.url);
    }
    return urls;
  }
  // URLs of every request from `from` on.
  std::vector<std::string> urlsSince(size_t from) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> urls;
    for (size_t i = from; i < requests_.size(); ++i) urls.push_back(requests_[i].url);
    return urls;
  }

  // The callback runs at its client's next dispatchCompletions; false when not open.
  bool finish(size_t index, HttpResult result, std::string body = {}) {
    std::lock_guard lock(mutex_);
    if (index >= requests_.size() || requests_[index].state != RequestState::Open) return false;
    finishLocked(requests_[index], result, std::move(body));
    return true;
  }
  // Finishes the oldest open request whose URL ends with `suffix`.
  bool finishUrl(std::string_view suffix, HttpResult result, std::string body = {}) {
    std::lock_guard lock(mutex_);
    for (QueuedRequest& request : requests_) {
      if (request.state != RequestState::Open) continue;
      if (request.url.size() < suffix.size() ||
          request.url.compare(request.url.size() - suffix.size(), suffix.size(), suffix) != 0) {
        continue;
      }
      finishLocked(request, result, std::move(body));
      return true;
    }
    return false;
  }

  // For the clients.
  int newClient() {
    std::lock_guard lock(mutex_);
    return ++clients_;
  }
  void add(QueuedRequest request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    if (responder_) {
      if (auto answer = responder_(requests_.back().url)) {
        finishLocked(requests_.back(), answer->first, std::move(answer->second));
      }
    }
  }
  // The client's finished requests in finishing order, marked delivered.
  std::vector<std::pair<IHttpClient::ResultCallback, std::pair<HttpResult, std::string>>>
  takeFinished(int client) {
    std::lock_guard lock(mutex_);
    std::vector<QueuedRequest*> finished;
    for (QueuedRequest& request : requests_) {
      if (request.client == client && request.state == RequestState::Finished) {
        finished.push_back(&request);
      }
    }
    std::sort(finished.begin(), finished.end(),
              [](auto* a, auto* b) { return a->finishedAs < b->finishedAs; });
    std::vector<std::pair<IHttpClient::ResultCallback, std::pair<HttpResult, std::string>>> out;
    for (QueuedRequest* request : finished) {
      request->state = RequestState::Delivered;
      out.emplace_back(std::move(request->onResult),
                       std::make_pair(request->result, request->body));
      request->onResult = nullptr;
    }
    return out;
  }
  void drop(int client) {
    std::vector<IHttpClient::ResultCallback> dropped;  // released outside the lock
    std::lock_guard lock(mutex_);
    for (QueuedRequest& request : requests_) {
      if (request.client != client) continue;
      if (request.state == RequestState::Open || request.state == RequestState::Finished) {
        request.state = RequestState::Dropped;
        dropped.push_back(std::move(request.onResult));
        request.onResult = nullptr;
      }
    }
  }

 private:
  void finishLocked(QueuedRequest& request, HttpResult result, std::string body) {
    request.state = RequestState::Finished;
    request.result = result;
    request.body = std::move(body);
    request.finishedAs = ++finishCount_;
  }

  mutable std::mutex mutex_;
  std::vector<QueuedRequest> requests_;
  Responder responder_;
  std::function<void()> destroyHook_;
  int clients_ = 0;
  uint64_t finishCount_ = 0;
};

class QueuedFakeHttpClient : public IHttpClient {
 public:
  explicit QueuedFakeHttpClient(QueuedHttpHub& hub) : hub_(hub), id_(hub.newClient()) {}
  ~QueuedFakeHttpClient() override { hub_.clientDestroyed(id_); }

  void get(const std::string& url, const ResultCallback& onResult,
           const std::string& requestId) override {
    add("GET", url, onResult, requestId);
  }
  void post(const std::string& url, const FormFields& fields, const ResultCallback& onResult,
            const std::string& requestId) override {
    add("POST", url, onResult, requestId, fields);
  }
  void uploadFile(const std::string& url, const std::string&, const std::string&,
                  const std::vector<uint8_t>&, const ProgressCallback&,
                  const ResultCallback& onResult, const std::string& requestId) override {
    add("UPLOAD", url, onResult, requestId);
  }
  void uploadMultipart(const std::string& url, const std::vector<MultipartPart>&,
                       const ProgressCallback&, const ResultCallback& onResult,
                       const std::string& requestId) override {
    add("UPLOAD", url, onResult, requestId);
  }
  void downloadFile(const std::string& url, const ProgressCallback&,
                    const BytesResultCallback& onResult, const std::string& requestId) override {
    add(
        "GET", url,
        [onResult](HttpResult result, const std::string& body) {
          onResult(result, std::vector<uint8_t>(body.begin(), body.end()));
        },
        requestId);
  }
  void setTimeout(uint32_t) override {}
  void cancel() override { hub_.drop(id_); }
  void dispatchCompletions() override {
    for (auto& [callback, outcome] : hub_.takeFinished(id_)) {
      if (callback) callback(outcome.first, outcome.second);
    }
  }

  static std::unique_ptr<IHttpClient> make() {
    return std::make_unique<QueuedFakeHttpClient>(*QueuedHttpHub::current());
  }

 private:
  void add(const char* method, const std::string& url, const ResultCallback& onResult,
           const std::string& requestId, const FormFields& fields = {}) {
    QueuedRequest request;
    request.fields = fields;
    request.client = id_;
    request.method = method;
    request.url = url;
    request.requestId = requestId;
    request.onResult = onResult;
    hub_.add(std::move(request));
  }

  QueuedHttpHub& hub_;
  const int id_;
};

// Installs the queued client's factory over `hub` while it lives.
class ScopedQueuedHttpClientFactory {
 public:
  explicit ScopedQueuedHttpClientFactory(QueuedHttpHub& hub)
      : previousHub_(QueuedHttpHub::current()), previous_(httpClientFactory()) {
    QueuedHttpHub::current() = &hub;
    setHttpClientFactory(&QueuedFakeHttpClient::make);
  }
  ~ScopedQueuedHttpClientFactory() {
    setHttpClientFactory(previous_);
    QueuedHttpHub::current() = previousHub_;
  }
  ScopedQueuedHttpClientFactory(const ScopedQueuedHttpClientFactory&) = delete;
  ScopedQueuedHttpClientFactory& operator=(const ScopedQueuedHttpClientFactory&) = delete;

 private:
  QueuedHttpHub* previousHub_;
  HttpClientFactory previous_;
};

// A body that parses for the page at the end of `url`, from the fixture pages.
inline std::string fixtureBodyFor(const std::string& url) {
  static const std::vector<std::pair<std::string, std::string>> renamed = {
      {"/index.json", "index.envelope.json"},       {"/IP.json", "IP.static.json"},
      {"/Setting.json", "Setting.envelope.json"},   {"/Identify.json", "Identify.identifying.json"},
      {"/DMXPorts.json", "DMXPorts.envelope.json"},
  };
  const std::string file = url.substr(url.rfind('/'));
  for (const auto& [path, fixture] : renamed) {
    if (path == file) return page(fixture);
  }
  return tolvex::test::page(file.substr(1));
}

}  // namespace tolvex::test
