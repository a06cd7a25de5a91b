#pragma once

// The server program's Tolvex HTTP client: a fixed pool of workers runs the requests through
// SyncHttpClientImpl, and every result and progress callback waits in a completion queue until
// the owner calls dispatchCompletions (once per controller tick), so callbacks run on the
// owner's thread, never on a worker and never inside a request operation.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "IHttpClient.h"
#include "OVLogging.h"

class SyncHttpClientImpl;

class AsyncTolvexHttpClient : public tolvex::IHttpClient {
 public:
  // At least one worker is started.
  explicit AsyncTolvexHttpClient(size_t workerCount);
  // Drops what is queued, waits for the requests that are running, and runs no callback. Run
  // on one of the client's own workers, it leaves that worker to end on its own.
  ~AsyncTolvexHttpClient() override;
  AsyncTolvexHttpClient(const AsyncTolvexHttpClient&) = delete;
  AsyncTolvexHttpClient& operator=(const AsyncTolvexHttpClient&) = delete;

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
  // Each completion runs on its own: one that throws is logged and the rest still run.
  void dispatchCompletions() override;

 protected:
  using Work = std::function<void()>;
  void enqueueWork(Work work);

 private:
  using Completion = std::function<void()>;
  struct Job {
    OVLogging::LogContext context;  // the submitting thread's effective context
    Work work;
  };

  // A request's callbacks and the adapters that queue them as completions.
  template <typename Body>
  class RequestRelay;

  void postCompletion(Completion completion);
  void workerLoop();

  std::vector<std::thread> workers;
  std::deque<Job> jobs;
  std::mutex jobMutex;
  std::condition_variable jobAvailable;
  std::atomic<bool> stopping{false};
  std::deque<Completion> completions;
  std::mutex completionMutex;
  std::unique_ptr<SyncHttpClientImpl> sync;
};

// The factory the server program installs: a client with two workers.
std::unique_ptr<tolvex::IHttpClient> makeAsyncTolvexHttpClient();
