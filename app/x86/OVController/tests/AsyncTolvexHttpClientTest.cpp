/*
 * Tests an HTTP client that sends requests on worker threads and hands results back only when
 * dispatchCompletions is called. A loopback peer scripts its replies by path. Several tests use
 * one worker, so requests finish in the order they were submitted, and a "/block" path then pins
 * the worker until peer.release(). waitForRequests tells a test which requests have finished by
 * then, and pumpUntil dispatches on the test's thread until a condition holds. The last tests
 * follow who releases the callbacks and the client, up to a client released on its own worker.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "AsyncTolvexHttpClient.h"
#include "CapturedLogLines.h"
#include "LoopbackHttpPeer.h"

namespace {

using testpeer::LoopbackHttpPeer;
using testpeer::pumpUntil;
using tolvex::HttpResult;
using Connection = LoopbackHttpPeer::Connection;

// Answers by path; "/block..." waits until the test releases the peer, "/stall" never answers.
void scriptedByPath(Connection& connection) {
  if (!connection.readRequest()) return;
  std::string path = connection.request().path();
  // Matches a prefix, so "/block-last" and "/block-running" wait too. After the release they fall
  // through to the ordinary reply, such as "body/block-last".
  if (path.rfind("/block", 0) == 0) connection.waitForRelease();
  if (path == "/stall") {
    connection.stall();
    return;
  }
  if (path == "/download") {
    connection.send(testpeer::reply(200, std::string(300000, 'd')));
    return;
  }
  connection.send(testpeer::reply(200, "body" + path));
}

// What the callbacks saw, in the order they ran, with the thread they ran on.
struct Trace {
  // Has no lock: the vectors are touched only by callbacks and by the test, which the client is
  // expected to keep on one thread.
  std::vector<std::string> events;
  std::vector<std::thread::id> threads;

  tolvex::IHttpClient::ResultCallback result(const std::string& label) {
    return [this, label](HttpResult result, const std::string& body) {
      // Gives label, result number and body, so a successful GET of /a under the label "a" reads
      // "a:0:body/a".
      events.push_back(label + ":" + std::to_string(static_cast<int>(result)) + ":" + body);
      threads.push_back(std::this_thread::get_id());
    };
  }
  size_t count(const std::string& prefix) const {
    // rfind with position 0 matches at the start of the event only, so a label inside a body is
    // not counted.
    return static_cast<size_t>(std::count_if(
        events.begin(), events.end(), [&](const auto& e) { return e.rfind(prefix, 0) == 0; }));
  }
};

TEST(AsyncTolvexHttpClientTest, CallbacksRunOnlyInsideDispatchOnTheCallingThreadInOrder) {
  LoopbackHttpPeer peer(scriptedByPath);
  AsyncTolvexHttpClient client(1);
  Trace trace;
  client.dispatchCompletions();  // nothing queued: nothing runs

  client.get(peer.url("/a"), trace.result("a"), "");
  client.post(peer.url("/b"), {{"k", "v"}}, trace.result("b"), "");
  uint64_t lastCurrent = 0;
  uint64_t progressTotal = 0;
  bool progressInOrder = true;
  client.downloadFile(
      peer.url("/download"),
      [&](uint64_t current, uint64_t total) {
        // Latches to false at the first step backwards; equal values are allowed.
        progressInOrder = progressInOrder && current >= lastCurrent;
        lastCurrent = current;
        progressTotal = total;
        trace.events.push_back("progress");
        trace.threads.push_back(std::this_thread::get_id());
      },
      [&](HttpResult result, const std::vector<uint8_t>& body) {
        trace.events.push_back("download:" + std::to_string(static_cast<int>(result)) + ":" +
                               std::to_string(body.size()));
        trace.threads.push_back(std::this_thread::get_id());
      },
      "");
  client.get(peer.url("/block-last"), trace.result("last"), "");

  // One worker: once the last request has arrived, the first three have finished.
  ASSERT_TRUE(peer.waitForRequests(4));
  // Three requests are complete by now, yet without a dispatch none of their callbacks may have
  // run.
  EXPECT_TRUE(trace.events.empty());

  peer.release();
  ASSERT_TRUE(pumpUntil(client, [&] { return trace.count("last:") == 1; }));
  // a, b, download and last give one event each, and the download reports progress at least once,
  // so 5 is the minimum. How many progress calls come is not fixed, so further down they are
  // counted as all events but those four.
  ASSERT_GE(trace.events.size(), 5u);
  EXPECT_EQ(trace.events.front(), "a:0:body/a");
  EXPECT_EQ(trace.events[1], "b:0:body/b");
  EXPECT_EQ(trace.events[2], "progress");
  EXPECT_EQ(trace.events[trace.events.size() - 2], "download:0:300000");
  EXPECT_EQ(trace.events.back(), "last:0:body/block-last");
  EXPECT_EQ(trace.count("progress"), trace.events.size() - 4);
  EXPECT_TRUE(progressInOrder);
  EXPECT_EQ(lastCurrent, 300000u);
  EXPECT_EQ(progressTotal, 300000u);
  for (const auto& thread : trace.threads) EXPECT_EQ(thread, std::this_thread::get_id());
}

TEST(AsyncTolvexHttpClientTest, ARequestWithoutCallbackStillRuns) {
  LoopbackHttpPeer peer(scriptedByPath);
  AsyncTolvexHttpClient client(1);
  Trace trace;
  // With one worker, "/after" runs last, so its event shows that the two requests before it are
  // through. The peer's count of 3 shows that they were really sent.
  client.get(peer.url("/quiet"), nullptr, "");
  client.downloadFile(peer.url("/download"), nullptr, nullptr, "");
  client.get(peer.url("/after"), trace.result("after"), "");
  ASSERT_TRUE(pumpUntil(client, [&] { return !trace.events.empty(); }));
  EXPECT_EQ(trace.events, std::vector<std::string>{"after:0:body/after"});
  EXPECT_EQ(peer.requests().size(), 3u);
}

// Each request's callback runs exactly once, even when an earlier one of the same batch throws.
TEST(AsyncTolvexHttpClientTest, AThrowingCallbackDoesNotCostTheOthersTheirTurn) {
  mx::test::CapturedLogLines log;
  LoopbackHttpPeer peer(scriptedByPath);
  AsyncTolvexHttpClient client(1);
  int runs[4] = {0, 0, 0, 0};
  client.get(
      peer.url("/1"),
      [&](HttpResult, const std::string&) {
        // Counts before it throws, so a second call would show in the count.
        ++runs[0];
        throw std::runtime_error("callback broke");
      },
      "");
  client.get(
      peer.url("/2"),
      [&](HttpResult, const std::string&) {
        ++runs[1];
        // Not a std::exception, so the log can only name it "unknown exception".
        throw 42;
      },
      "");
  client.downloadFile(
      peer.url("/download"), [&](uint64_t, uint64_t) { throw std::logic_error("progress broke"); },
      [&](HttpResult result, const std::vector<uint8_t>&) {
        EXPECT_EQ(result, HttpResult::Success);
        ++runs[2];
      },
      "");
  client.get(
      peer.url("/block"), [&](HttpResult, const std::string&) { ++runs[3]; }, "");

  // The single worker sends the fourth request only after finishing the first three, so their
  // completions are all waiting now.
  ASSERT_TRUE(peer.waitForRequests(4));
  client.dispatchCompletions();  // one batch: the first three requests' completions
  EXPECT_EQ(runs[0], 1);
  EXPECT_EQ(runs[1], 1);
  EXPECT_EQ(runs[2], 1);
  EXPECT_EQ(runs[3], 0);
  peer.release();
  ASSERT_TRUE(pumpUntil(client, [&] { return runs[3] == 1; }));
  // Checked again after further dispatches: a callback that threw is not tried a second time.
  EXPECT_EQ(runs[0], 1);

  auto errors = log.linesWith("Tolvex HTTP callback raised an exception");
  // The progress callback throws each time it is called and may be called more than once, so there
  // can be more than three records. The first three follow the order of the callbacks.
  ASSERT_GE(errors.size(), 3u);
  EXPECT_NE(errors[0].find("\"error_message\":\"callback broke\""), std::string::npos);
  EXPECT_NE(errors[1].find("\"error_message\":\"unknown exception\""), std::string::npos);
  EXPECT_NE(errors[2].find("\"error_message\":\"progress broke\""), std::string::npos);
}

TEST(AsyncTolvexHttpClientTest, CancelDropsQueuedRequestsAndUndeliveredResults) {
  LoopbackHttpPeer peer(scriptedByPath);
  AsyncTolvexHttpClient client(1);
  Trace trace;
  client.get(peer.url("/finished"), trace.result("finished"), "");
  client.get(peer.url("/block-running"), trace.result("running"), "");
  client.get(peer.url("/queued"), trace.result("queued"), "");
  // The second request has arrived, so the first has a result that nobody has dispatched yet, the
  // second is running and the third still waits for the worker. These are the three states that
  // cancel meets.
  ASSERT_TRUE(peer.waitForRequests(2));

  client.cancel();
  peer.release();
  // The request that was running completes and is delivered after the cancel.
  ASSERT_TRUE(pumpUntil(client, [&] { return trace.count("running:") == 1; }));
  // The whole list is compared, so neither the finished nor the queued request may have left an
  // event.
  EXPECT_EQ(trace.events, std::vector<std::string>{"running:0:body/block-running"});

  // The client stays usable, and the dropped request was never sent.
  client.get(peer.url("/later"), trace.result("later"), "");
  // Had "/queued" survived, the single worker would have sent it before "/later", so the peer's
  // list of paths is complete at this point.
  ASSERT_TRUE(pumpUntil(client, [&] { return trace.count("later:") == 1; }));
  std::vector<std::string> paths;
  for (const auto& request : peer.requests()) paths.push_back(request.path());
  EXPECT_EQ(paths, (std::vector<std::string>{"/finished", "/block-running", "/later"}));
  EXPECT_EQ(trace.count("finished:"), 0u);
  EXPECT_EQ(trace.count("queued:"), 0u);
}

TEST(AsyncTolvexHttpClientTest, ANewTimeLimitReachesRequestsAlreadyQueued) {
  LoopbackHttpPeer peer(scriptedByPath);
  AsyncTolvexHttpClient client(1);
  client.setTimeout(120000);
  Trace trace;
  client.get(peer.url("/block"), trace.result("block"), "");
  client.get(peer.url("/stall"), trace.result("stall"), "");
  // "/block" now holds the worker, so "/stall" is still queued when the limit changes.
  ASSERT_TRUE(peer.waitForRequests(1));
  client.setTimeout(200);
  peer.release();
  // "/stall" gets no reply, so only the limit can end it. Under the old 120000 it would hang on
  // far longer than under the new 200.
  ASSERT_TRUE(pumpUntil(client, [&] { return trace.count("stall:") == 1; }));
  // A request that runs out of time reports result 1 with an empty body.
  EXPECT_EQ(trace.events.back(), "stall:1:");
}

TEST(AsyncTolvexHttpClientTest, DestructionWaitsForTheRunningRequestAndDeliversNothing) {
  LoopbackHttpPeer peer(scriptedByPath);
  auto client = std::make_unique<AsyncTolvexHttpClient>(2);
  // Bounds the wait in the destructor: "/stall" is never answered, so the running request ends
  // only at this limit.
  client->setTimeout(300);
  auto calls = std::make_shared<int>(0);
  auto callback = [calls](HttpResult, const std::string&) { ++*calls; };
  client->get(peer.url("/stall"), callback, "");
  client->get(peer.url("/quick"), callback, "");
  ASSERT_TRUE(peer.waitForRequests(2));
  client.reset();
  // "/quick" may well have finished, but a result that was not dispatched before the destruction
  // is dropped.
  EXPECT_EQ(*calls, 0);
  // Every copy of the callback, in jobs and completions alike, has been destroyed.
  EXPECT_EQ(calls.use_count(), 2);
}

// The request id given to the operation is written into every record, also when it is empty;
// the rest of the submitting thread's context comes along.
TEST(AsyncTolvexHttpClientTest, RecordsCarryTheRequestIdAndTheSubmittingThreadsContext) {
  mx::test::CapturedLogLines log;
  LoopbackHttpPeer peer(scriptedByPath);
  std::unique_ptr<tolvex::IHttpClient> client = makeAsyncTolvexHttpClient();
  int done = 0;
  {
    OVLogging::LogContext context;
    context.requestId("refresh-9").deviceIp("10.1.2.3");
    // The scope ends before the requests need to have finished, so the client has to take the
    // context along when a request is submitted.
    OVLogging::ScopedLogContext scope(context);
    client->get(
        peer.url("/ctx"), [&](HttpResult, const std::string&) { ++done; }, "");
    client->get(
        peer.url("/own"), [&](HttpResult, const std::string&) { ++done; }, "own-id");
  }
  ASSERT_TRUE(pumpUntil(*client, [&] { return done == 2; }));
  // "/ctx" was sent with an empty id under a context that says "refresh-9"; its records must show
  // the empty id, not the context's.
  for (const auto& [path, requestId] : {std::pair{"/ctx", ""}, {"/own", "own-id"}}) {
    SCOPED_TRACE(path);
    auto lines = log.linesWith("\"url\":\"" + peer.url(path) + "\"");
    // Without any record the loop below would check nothing and still pass.
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
      EXPECT_NE(line.find("\"device_ip\":\"10.1.2.3\""), std::string::npos) << line;
      EXPECT_NE(line.find(std::string("\"request_id\":\"") + requestId + "\""), std::string::npos)
          << line;
    }
  }
}

// Notes the thread on which each live copy of it is destroyed.
class ReleaseProbe {
 public:
  struct Releases {
    std::mutex mutex;
    std::vector<std::thread::id> threads;
  };
  explicit ReleaseProbe(std::shared_ptr<Releases> releases) : releases(std::move(releases)) {}
  ReleaseProbe(const ReleaseProbe&) = default;
  // Leaves the source without its pointer, so the destructor of a moved-from probe records nothing
  // and only real copies are counted.
  ReleaseProbe(ReleaseProbe&& other) noexcept : releases(std::move(other.releases)) {}
  ~ReleaseProbe() {
    if (!releases) return;
    // Probes may be destroyed on several workers at once, so the list needs a lock.
    std::lock_guard<std::mutex> lock(releases->mutex);
    releases->threads.push_back(std::this_thread::get_id());
  }

 private:
  std::shared_ptr<Releases> releases;
};

// A worker that released the last copy of a callback could release the object that owns the
// client, and with it the client, on its own worker.
TEST(AsyncTolvexHttpClientTest, EveryCopyOfACallbackIsReleasedOffTheWorkers) {
  LoopbackHttpPeer peer(scriptedByPath);
  auto releases = std::make_shared<ReleaseProbe::Releases>();
  int results = 0;
  {
    ReleaseProbe probe(releases);
    // Each callback carries its own copy of the probe, so whichever thread destroys a copy of the
    // callback enters itself in the list.
    auto onResult = [probe, &results](HttpResult, const std::string&) { ++results; };
    auto onBytes = [probe, &results](HttpResult, const std::vector<uint8_t>&) { ++results; };
    auto onProgress = [probe](uint64_t, uint64_t) {};
    // Declared after the callbacks and so destroyed first, which joins the workers before the
    // originals go on this thread.
    AsyncTolvexHttpClient client(2);
    client.get(peer.url("/a"), onResult, "");
    client.post(peer.url("/b"), {{"k", "v"}}, onResult, "");
    client.downloadFile(peer.url("/download"), onProgress, onBytes, "");
    // Has no result callback, yet its progress callback must be released off the workers as well.
    client.downloadFile(peer.url("/download"), onProgress, nullptr, "");
    client.uploadFile(peer.url("/c"), "file", "f.bin", {1, 2, 3}, onProgress, onResult, "");
    client.uploadMultipart(peer.url("/d"), {{"note", "", "", std::vector<uint8_t>{'x'}}},
                           onProgress, onResult, "");
    ASSERT_TRUE(peer.waitForRequests(6));
    // Six requests are sent and one has no result callback, which leaves five results.
    ASSERT_TRUE(pumpUntil(client, [&] { return results == 5; }));
    // Joins the workers: whatever they still held is gone after this.
  }
  std::lock_guard<std::mutex> lock(releases->mutex);
  ASSERT_FALSE(releases->threads.empty());
  for (const auto& thread : releases->threads) EXPECT_EQ(thread, std::this_thread::get_id());
}

// What owns a device's client and is kept alive by its requests' callbacks.
struct ClientOwner {
  // Kept apart from ClientOwner and shared with the test, so it can be read after the owner is
  // gone.
  struct Released {
    std::atomic<bool> done{false};
    std::thread::id thread;
  };
  ~ClientOwner() {
    // The client goes first, then the thread is noted, and done is set last. Whoever sees done as
    // true can therefore read the thread and knows that the client's destructor has returned.
    client.reset();
    released->thread = std::this_thread::get_id();
    released->done.store(true);
  }
  std::unique_ptr<AsyncTolvexHttpClient> client;
  std::shared_ptr<Released> released = std::make_shared<Released>();
};

TEST(AsyncTolvexHttpClientTest, AClientReleasedByItsLastCallbackGoesOnTheDispatchingThread) {
  LoopbackHttpPeer peer(scriptedByPath);
  // Which thread drops a copy last depends on timing, so the race is run 20 times.
  for (int round = 0; round < 20; ++round) {
    auto owner = std::make_shared<ClientOwner>();
    owner->client = std::make_unique<AsyncTolvexHttpClient>(2);
    auto released = owner->released;
    // A plain pointer, because the test gives up its own reference while it still has to dispatch.
    AsyncTolvexHttpClient* client = owner->client.get();
    client->get(
        peer.url("/r"), [owner](HttpResult, const std::string&) {}, "");
    // From here on only the request's callback keeps the owner alive, and the owner in turn holds
    // the client.
    owner.reset();
    // The client goes inside its own dispatchCompletions: call it no more once it has.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // done is read before each dispatch, because once it is true the pointer no longer refers to a
    // live client.
    while (!released->done.load() && std::chrono::steady_clock::now() < deadline) {
      client->dispatchCompletions();
    }
    ASSERT_TRUE(released->done.load());
    EXPECT_EQ(released->thread, std::this_thread::get_id());
  }
}

// Reaches the job queue directly, to run the caller's code on a worker.
class WorkerJobClient : public AsyncTolvexHttpClient {
 public:
  using AsyncTolvexHttpClient::AsyncTolvexHttpClient;
  using AsyncTolvexHttpClient::enqueueWork;
};

TEST(AsyncTolvexHttpClientTest, AClientReleasedOnItsOwnWorkerDetachesItInsteadOfJoiningIt) {
  mx::test::CapturedLogLines log;
  auto owner = std::make_shared<ClientOwner>();
  auto jobClient = std::make_unique<WorkerJobClient>(2);
  // Taken before the move, since owner->client has the base type, through which enqueueWork is out
  // of reach here.
  WorkerJobClient* client = jobClient.get();
  owner->client = std::move(jobClient);
  auto released = owner->released;
  // The job holds the last reference: the worker releases the client when it drops the job,
  // which it may do only once this thread is done with the client.
  auto submitted = std::make_shared<std::atomic<bool>>(false);
  // The owner is moved into the job, so this thread keeps no reference to it.
  client->enqueueWork([owner = std::move(owner), submitted] {
    while (!submitted->load()) std::this_thread::yield();
  });
  // Set only after enqueueWork has returned. From now on the client may vanish at any moment, so
  // the loop below reads nothing but released.
  submitted->store(true);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!released->done.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Set only when the client's destructor has returned on its worker. A std::thread cannot join
  // itself, so getting this far means the worker was not joined.
  ASSERT_TRUE(released->done.load());
  EXPECT_NE(released->thread, std::this_thread::get_id());
  EXPECT_EQ(log.linesWith("Tolvex HTTP client released on its own worker thread").size(), 1u);
}

}  // namespace
