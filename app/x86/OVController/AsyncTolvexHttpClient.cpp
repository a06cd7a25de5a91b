/*
 * Runs HTTP requests on background threads and hands their outcomes back on whichever thread calls
 * dispatchCompletions(). A request method packs its arguments and callbacks into a job, a worker
 * takes the job and makes the blocking call on the shared synchronous client, and the callback
 * adapters turn progress and results into queued completions. Jobs and completions have separate
 * queues and mutexes, so posting a result does not contend with taking work. Callbacks run only
 * when dispatchCompletions() is called, so an owner that stops calling it receives nothing.
 */
#include "AsyncTolvexHttpClient.h"

#include <algorithm>
#include <exception>

#include "SyncHttpClientImpl.h"

namespace {
constexpr size_t kFactoryWorkerCount = 2;
constexpr const char* kCompletionEvent = "protocol.tolvex.http_completion";
constexpr const char* kClientEvent = "protocol.tolvex.http_client";

// Set on a worker whose job released the client it belongs to.
thread_local bool clientReleasedOnThisWorker = false;
}  // namespace

// The caller's callbacks of one request, kept in its job. The result adapter moves them into
// the result's completion, so once the result is queued only completions hold them and a
// worker never drops the last copy: that copy may own the object that owns this client.
template <typename Body>
class AsyncTolvexHttpClient::RequestRelay {
 public:
  using ResultFunction = std::function<void(tolvex::HttpResult result, const Body& body)>;

  RequestRelay(AsyncTolvexHttpClient& client, const ProgressCallback& onProgress,
               const ResultFunction& onResult)
      : client(&client), callbacks(std::make_shared<Callbacks>(Callbacks{onProgress, onResult})) {}

  // Both adapters refer to this relay: they are used only while its job runs.
  ProgressCallback progress() {
    // An empty function tells the synchronous client that no progress is wanted, so no completions
    // are queued for it.
    if (!callbacks || !callbacks->onProgress) return nullptr;
    return [this](uint64_t current, uint64_t total) {
      if (!callbacks) return;
      client->postCompletion(
          [shared = callbacks, current, total] { shared->onProgress(current, total); });
    };
  }
  ResultFunction result() {
    return [this](tolvex::HttpResult code, const Body& body) {
      if (!callbacks) return;
      // The move empties the relay, so a second result or late progress stops at the null check.
      // If progress 50 of 100 is followed by the result, two completions share one Callbacks
      // object, and the last one destroyed frees it. The body is copied because the reference need
      // not outlive this call.
      client->postCompletion([owned = std::move(callbacks), code, body] {
        if (owned->onResult) owned->onResult(code, body);
      });
    };
  }

 private:
  struct Callbacks {
    ProgressCallback onProgress;
    ResultFunction onResult;
  };

  AsyncTolvexHttpClient* client;
  std::shared_ptr<Callbacks> callbacks;
};

AsyncTolvexHttpClient::AsyncTolvexHttpClient(size_t workerCount)
    : sync(std::make_unique<SyncHttpClientImpl>()) {
  // Zero becomes one, since without a worker no queued job would ever run.
  size_t count = std::max<size_t>(workerCount, 1);
  workers.reserve(count);
  // Threads start in the constructor body, when all members exist, because a worker locks jobMutex
  // at once.
  for (size_t i = 0; i < count; ++i) workers.emplace_back([this] { workerLoop(); });
}

AsyncTolvexHttpClient::~AsyncTolvexHttpClient() {
  // Workers drain the queue before they heed stopping, so emptying it first keeps shutdown from
  // running every waiting request.
  cancel();
  {
    // The flag is atomic but still set under the mutex: otherwise a worker could test the
    // condition, miss the notification and then sleep forever, blocking join().
    std::lock_guard<std::mutex> lock(jobMutex);
    stopping.store(true);
  }
  jobAvailable.notify_all();
  for (auto& worker : workers) {
    if (!worker.joinable()) continue;
    if (worker.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself; this one ends as soon as it is back in workerLoop.
      OVLOG(4).event(kClientEvent).message("Tolvex HTTP client released on its own worker thread");
      clientReleasedOnThisWorker = true;
      worker.detach();
    } else {
      worker.join();
    }
  }
  // Joined workers may have been using the synchronous client until they ended, so it goes after
  // the loop.
  sync.reset();
}

void AsyncTolvexHttpClient::enqueueWork(Work work) {
  // The log context is taken on the calling thread and put in place around the job by the worker,
  // so log lines stay tied to the request.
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
    {
      // The job lives in this inner block so that its captures are destroyed while the mutex is
      // unlocked and before the release flag is read. Their destructors may run the client's
      // destructor, which locks jobMutex itself.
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
    }
    // Dropping the job may have released this client: then nothing of it may be touched.
    if (clientReleasedOnThisWorker) {
      clientReleasedOnThisWorker = false;
      // The lock is already unlocked; this only cuts its tie to a mutex that no longer exists.
      lock.release();
      return;
    }
    lock.lock();
  }
}

void AsyncTolvexHttpClient::dispatchCompletions() {
  std::deque<Completion> batch;
  {
    std::lock_guard<std::mutex> lock(completionMutex);
    // Taking the whole queue lets callbacks run unlocked, so they can start new requests.
    // Completions posted meanwhile wait for the next call.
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

// Drops waiting jobs and undelivered completions without calling their callbacks. Each queue is
// swapped out under its lock and cleared after unlocking, because destroying a callback can run
// caller code that enters this client again, and the mutexes are not recursive.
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

// Bypasses the job queue, so the call takes effect ahead of requests still waiting.
void AsyncTolvexHttpClient::setTimeout(uint32_t timeoutMs) { sync->setTimeout(timeoutMs); }

void AsyncTolvexHttpClient::get(const std::string& url, const ResultCallback& onResult,
                                const std::string& requestId) {
  // The adapter must be made inside the job: it points at the relay, which changes address as the
  // job is moved into and out of the queue.
  enqueueWork([this, url, relay = RequestRelay<std::string>(*this, nullptr, onResult),
               requestId]() mutable { sync->get(url, relay.result(), requestId); });
}

void AsyncTolvexHttpClient::post(const std::string& url, const FormFields& fields,
                                 const ResultCallback& onResult, const std::string& requestId) {
  enqueueWork([this, url, fields, relay = RequestRelay<std::string>(*this, nullptr, onResult),
               requestId]() mutable { sync->post(url, fields, relay.result(), requestId); });
}

void AsyncTolvexHttpClient::uploadFile(const std::string& url, const std::string& fieldName,
                                       const std::string& fileName,
                                       const std::vector<uint8_t>& data,
                                       const ProgressCallback& onProgress,
                                       const ResultCallback& onResult,
                                       const std::string& requestId) {
  // The file bytes are copied into the job, so the caller may free its buffer once this returns,
  // at the cost of a second copy in memory.
  enqueueWork([this, url, fieldName, fileName, data,
               relay = RequestRelay<std::string>(*this, onProgress, onResult),
               requestId]() mutable {
    sync->uploadFile(url, fieldName, fileName, data, relay.progress(), relay.result(), requestId);
  });
}

void AsyncTolvexHttpClient::uploadMultipart(const std::string& url,
                                            const std::vector<MultipartPart>& parts,
                                            const ProgressCallback& onProgress,
                                            const ResultCallback& onResult,
                                            const std::string& requestId) {
  enqueueWork([this, url, parts, relay = RequestRelay<std::string>(*this, onProgress, onResult),
               requestId]() mutable {
    sync->uploadMultipart(url, parts, relay.progress(), relay.result(), requestId);
  });
}

void AsyncTolvexHttpClient::downloadFile(const std::string& url, const ProgressCallback& onProgress,
                                         const BytesResultCallback& onResult,
                                         const std::string& requestId) {
  // Same path as the uploads, but with a byte vector as the body, which is copied into the
  // completion.
  enqueueWork([this, url, relay = RequestRelay<std::vector<uint8_t>>(*this, onProgress, onResult),
               requestId]() mutable {
    sync->downloadFile(url, relay.progress(), relay.result(), requestId);
  });
}

std::unique_ptr<tolvex::IHttpClient> makeAsyncTolvexHttpClient() {
  // With two workers, a third request waits until one of the first two finishes, and results can
  // arrive in a different order from the requests.
  return std::make_unique<AsyncTolvexHttpClient>(kFactoryWorkerCount);
}
