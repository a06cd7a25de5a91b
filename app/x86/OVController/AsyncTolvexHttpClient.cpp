#include "AsyncTolvexHttpClient.h"

#include <algorithm>
#include <exception>

#include "SyncHttpClientImpl.h"

namespace {
constexpr size_t kFactoryWorkerCount = 2;
constexpr const char* kCompletionEvent = "protocol.tolvex.http_completion";
}  // namespace

AsyncTolvexHttpClient::AsyncTolvexHttpClient(size_t workerCount)
    : sync(std::make_unique<SyncHttpClientImpl>()) {
  size_t count = std::max<size_t>(workerCount, 1);
  workers.reserve(count);
  for (size_t i = 0; i < count; ++i) workers.emplace_back([this] { workerLoop(); });
}

AsyncTolvexHttpClient::~AsyncTolvexHttpClient() {
  cancel();
  {
    std::lock_guard<std::mutex> lock(jobMutex);
    stopping.store(true);
  }
  jobAvailable.notify_all();
  for (auto& worker : workers) {
    if (worker.joinable()) worker.join();
  }
  sync.reset();
}

void AsyncTolvexHttpClient::enqueueWork(Work work) {
  Job job{OVLogging::LogContext::fromEffective(), std::move(work)};
  {
    std::lock_guard<std::mutex> lock(jobMutex);
    jobs.push_back(std::move(job));
  }
  jobAvailable.notify_one();
}

void AsyncTolvexHttpClient::postCompletion(Completion completion) {
  std::lock_guard<std::mutex> lock(completionMutex);
  completions.push_back(std::move(completion));
}

void AsyncTolvexHttpClient::workerLoop() {
  std::unique_lock<std::mutex> lock(jobMutex);
  for (;;) {
    jobAvailable.wait(lock, [this] { return stopping.load() || !jobs.empty(); });
    if (jobs.empty()) return;  // stopping, and nothing left to run
    Job job = std::move(jobs.front());
    jobs.pop_front();
    lock.unlock();
    if (job.work) {
      OVLogging::ScopedLogContext context(std::move(job.context));
      try {
        job.work();
      } catch (const std::exception& e) {
        // The synchronous client answers its own failures; this keeps the worker alive.
        OVLOG(4).event(kCompletionEvent).error(e.what()).message("Tolvex HTTP job failed");
      } catch (...) {
        OVLOG(4).event(kCompletionEvent).message("Tolvex HTTP job failed");
      }
    }
    job = Job{};
    lock.lock();
  }
}

void AsyncTolvexHttpClient::dispatchCompletions() {
  std::deque<Completion> batch;
  {
    std::lock_guard<std::mutex> lock(completionMutex);
    batch.swap(completions);
  }
  while (!batch.empty()) {
    Completion completion = std::move(batch.front());
    batch.pop_front();
    // Every request's callback must run exactly once, whatever an earlier one did.
    try {
      completion();
    } catch (const std::exception& e) {
      OVLOG(4)
          .event(kCompletionEvent)
          .error(e.what())
          .message("Tolvex HTTP callback raised an exception");
    } catch (...) {
      OVLOG(4)
          .event(kCompletionEvent)
          .error("unknown exception")
          .message("Tolvex HTTP callback raised an exception");
    }
  }
}

void AsyncTolvexHttpClient::cancel() {
  std::deque<Job> droppedJobs;
  {
    std::lock_guard<std::mutex> lock(jobMutex);
    droppedJobs.swap(jobs);
  }
  droppedJobs.clear();
  std::deque<Completion> droppedCompletions;
  {
    std::lock_guard<std::mutex> lock(completionMutex);
    droppedCompletions.swap(completions);
  }
  droppedCompletions.clear();
  sync->cancel();
}

void AsyncTolvexHttpClient::setTimeout(uint32_t timeoutMs) { sync->setTimeout(timeoutMs); }

tolvex::IHttpClient::ResultCallback AsyncTolvexHttpClient::resultRelay(
    const ResultCallback& onResult) {
  return [this, onResult](tolvex::HttpResult result, const std::string& body) {
    if (!onResult) return;
    postCompletion([onResult, result, body] { onResult(result, body); });
  };
}

tolvex::IHttpClient::BytesResultCallback AsyncTolvexHttpClient::bytesResultRelay(
    const BytesResultCallback& onResult) {
  return [this, onResult](tolvex::HttpResult result, const std::vector<uint8_t>& body) {
    if (!onResult) return;
    postCompletion([onResult, result, body] { onResult(result, body); });
  };
}

tolvex::IHttpClient::ProgressCallback AsyncTolvexHttpClient::progressRelay(
    const ProgressCallback& onProgress) {
  if (!onProgress) return nullptr;
  return [this, onProgress](uint64_t current, uint64_t total) {
    postCompletion([onProgress, current, total] { onProgress(current, total); });
  };
}

void AsyncTolvexHttpClient::get(const std::string& url, const ResultCallback& onResult,
                                const std::string& requestId) {
  enqueueWork(
      [this, url, relay = resultRelay(onResult), requestId] { sync->get(url, relay, requestId); });
}

void AsyncTolvexHttpClient::post(const std::string& url, const FormFields& fields,
                                 const ResultCallback& onResult, const std::string& requestId) {
  enqueueWork([this, url, fields, relay = resultRelay(onResult), requestId] {
    sync->post(url, fields, relay, requestId);
  });
}

void AsyncTolvexHttpClient::uploadFile(const std::string& url, const std::string& fieldName,
                                       const std::string& fileName,
                                       const std::vector<uint8_t>& data,
                                       const ProgressCallback& onProgress,
                                       const ResultCallback& onResult,
                                       const std::string& requestId) {
  enqueueWork([this, url, fieldName, fileName, data, progress = progressRelay(onProgress),
               relay = resultRelay(onResult), requestId] {
    sync->uploadFile(url, fieldName, fileName, data, progress, relay, requestId);
  });
}

void AsyncTolvexHttpClient::uploadMultipart(const std::string& url,
                                            const std::vector<MultipartPart>& parts,
                                            const ProgressCallback& onProgress,
                                            const ResultCallback& onResult,
                                            const std::string& requestId) {
  enqueueWork([this, url, parts, progress = progressRelay(onProgress),
               relay = resultRelay(onResult),
               requestId] { sync->uploadMultipart(url, parts, progress, relay, requestId); });
}

void AsyncTolvexHttpClient::downloadFile(const std::string& url, const ProgressCallback& onProgress,
                                         const BytesResultCallback& onResult,
                                         const std::string& requestId) {
  enqueueWork([this, url, progress = progressRelay(onProgress), relay = bytesResultRelay(onResult),
               requestId] { sync->downloadFile(url, progress, relay, requestId); });
}

std::unique_ptr<tolvex::IHttpClient> makeAsyncTolvexHttpClient() {
  return std::make_unique<AsyncTolvexHttpClient>(kFactoryWorkerCount);
}
