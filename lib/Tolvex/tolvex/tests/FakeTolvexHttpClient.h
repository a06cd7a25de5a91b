#pragma once

// A Tolvex HTTP client for unit tests: it records every request and completes one only when
// the test says so. Installed through the process-wide factory, so a device made while it is
// installed talks to it; the requests outlive the client in a shared journal.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HttpClientFactory.h"
#include "IHttpClient.h"

namespace tolvex::test {

struct FakeRequest {
  std::string method;  // "GET", "POST" or "UPLOAD"
  std::string url;
  IHttpClient::FormFields fields;
  std::vector<IHttpClient::MultipartPart> parts;
  std::string requestId;
  IHttpClient::ResultCallback onResult;  // emptied once run or dropped
  IHttpClient::ProgressCallback onProgress;
};

struct FakeHttpJournal {
  std::vector<FakeRequest> requests;
  std::vector<uint32_t> timeouts;  // every setTimeout, in order
  std::vector<std::string> calls;  // "cancel", "dispatch", "destroyed"

  // Runs request `index`'s callback with `result` and `body`; false when it was dropped.
  bool complete(size_t index, HttpResult result, const std::string& body = {}) {
    if (index >= requests.size() || !requests[index].onResult) return false;
    IHttpClient::ResultCallback callback = std::move(requests[index].onResult);
    requests[index].onResult = nullptr;
    callback(result, body);
    return true;
  }
  const FakeRequest& last() const { return requests.back(); }
};

class FakeTolvexHttpClient : public IHttpClient {
 public:
  explicit FakeTolvexHttpClient(std::shared_ptr<FakeHttpJournal> journal)
      : journal_(std::move(journal)) {}
  ~FakeTolvexHttpClient() override { journal_->calls.push_back("destroyed"); }

  void get(const std::string& url, const ResultCallback& onResult,
           const std::string& requestId) override {
    journal_->requests.push_back({"GET", url, {}, {}, requestId, onResult, {}});
  }
  void post(const std::string& url, const FormFields& fields, const ResultCallback& onResult,
            const std::string& requestId) override {
    journal_->requests.push_back({"POST", url, fields, {}, requestId, onResult, {}});
  }
  void uploadFile(const std::string& url, const std::string& fieldName, const std::string& fileName,
                  const std::vector<uint8_t>& data, const ProgressCallback& onProgress,
                  const ResultCallback& onResult, const std::string& requestId) override {
    uploadMultipart(url, {MultipartPart(fieldName, fileName, "application/octet-stream", data)},
                    onProgress, onResult, requestId);
  }
  void uploadMultipart(const std::string& url, const std::vector<MultipartPart>& parts,
                       const ProgressCallback& onProgress, const ResultCallback& onResult,
                       const std::string& requestId) override {
    journal_->requests.push_back({"UPLOAD", url, {}, parts, requestId, onResult, onProgress});
  }
  void downloadFile(const std::string& url, const ProgressCallback& onProgress,
                    const BytesResultCallback& onResult, const std::string& requestId) override {
    journal_->requests.push_back({"GET",
                                  url,
                                  {},
                                  {},
                                  requestId,
                                  [onResult](HttpResult result, const std::string& body) {
                                    onResult(result,
                                             std::vector<uint8_t>(body.begin(), body.end()));
                                  },
                                  onProgress});
  }
  void setTimeout(uint32_t timeoutMs) override { journal_->timeouts.push_back(timeoutMs); }
  void cancel() override {
    journal_->calls.push_back("cancel");
    for (FakeRequest& request : journal_->requests) request.onResult = nullptr;
  }
  void dispatchCompletions() override { journal_->calls.push_back("dispatch"); }

  // The journal of the client the factory made last.
  static std::shared_ptr<FakeHttpJournal>& lastJournal() {
    static std::shared_ptr<FakeHttpJournal> journal;
    return journal;
  }
  static std::unique_ptr<IHttpClient> make() {
    lastJournal() = std::make_shared<FakeHttpJournal>();
    return std::make_unique<FakeTolvexHttpClient>(lastJournal());
  }

 private:
  std::shared_ptr<FakeHttpJournal> journal_;
};

// Installs the fake client's factory while it lives, and puts the previous one back.
class ScopedFakeHttpClientFactory {
 public:
  ScopedFakeHttpClientFactory() : previous_(httpClientFactory()) {
    setHttpClientFactory(&FakeTolvexHttpClient::make);
  }
  ~ScopedFakeHttpClientFactory() { setHttpClientFactory(previous_); }
  ScopedFakeHttpClientFactory(const ScopedFakeHttpClientFactory&) = delete;
  ScopedFakeHttpClientFactory& operator=(const ScopedFakeHttpClientFactory&) = delete;

 private:
  HttpClientFactory previous_;
};

}  // namespace tolvex::test
