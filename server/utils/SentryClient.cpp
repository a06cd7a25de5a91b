/*
 * Delivers events and session updates to the crash-report service through an outbox on disk.
 * Callers build an envelope, which is written to a file and queued; one detached thread posts the
 * files in order and deletes those accepted. The client and that thread share one Shared object,
 * whose mutex guards the queue, its flags and the tags, contexts and user. start() also picks up
 * what earlier runs left behind and reports how the last session ended, and close() ends the
 * current one.
 */
#include "SentryClient.h"

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "OVLogging.h"
#include "SentryDsn.h"
#include "SentryUtils.h"
#include "StringFunctions.h"
#include "TimeText.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr const char* kOpenSessionFile = "open_session.json";

// Event ids in the Sentry protocol are UUIDs without hyphens.
std::string eventId() {
  std::string id = StringFunctions::generateUuidString();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

std::string now() { return formatIso8601Utc(std::chrono::system_clock::now()); }

// File times are as coarse as the kernel's tick, so envelopes written one after the other
// often share one: the name carries the order (the time, then a count) for the next start.
std::string envelopeName() {
  static std::atomic<uint64_t> written{0};
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // Zero-padding makes the order of the names equal to the numeric order: count 7 becomes
  // 0000000007 and sorts before 0000000010. The count starts at 0 in each process, so the time has
  // to come first.
  char prefix[48];
  std::snprintf(prefix, sizeof prefix, "%020lld-%010llu-", static_cast<long long>(nanos),
                static_cast<unsigned long long>(written.fetch_add(1)));
  return prefix + eventId() + ".envelope";
}

// Written whole to a new private file, or not at all.
bool writePrivateFile(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // Counts as written only after a successful fsync. A partial file is removed, or the next start
  // would send a cut-off envelope.
  const bool ok = done == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) fs::remove(path);
  return ok;
}

// A file that is missing or cannot be read gives an empty string; send() and start() both rely on
// that.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

// Held by shared_ptr from the client and the sender thread, so it outlives a client destroyed
// while a request is still running.
struct SentryClient::Shared {
  SentryClientOptions options;
  SentryDsn dsn;
  fs::path outbox;
  std::string dumpName;

  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<fs::path> queue;
  // True from taking a file off the queue until its request ends; an empty queue alone does not
  // mean that everything was sent.
  bool sending = false;
  bool stopping = false;

  std::map<std::string, std::string> tags;
  std::map<std::string, std::map<std::string, std::string>> contexts;
  std::optional<std::map<std::string, std::string>> user;
  Json session;
  bool closed = false;

  // Three lines: envelope header, item header, payload. The length counts the payload's bytes
  // without the final newline, so {"a":1} has length 7. Invalid UTF-8 is replaced, as dump() would
  // otherwise throw on a log text or tag that contains it.
  std::string envelope(const std::string& itemType, const Json& payload) const {
    const std::string body = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    Json header{{"sent_at", now()}};
    if (itemType == "event") header["event_id"] = payload.value("event_id", "");
    Json item{{"type", itemType}, {"length", body.size()}};
    return header.dump() + "\n" + item.dump() + "\n" + body + "\n";
  }

  // The file is complete before the sender can see its name, and the slow disk write happens
  // outside the lock. Callers must not hold the mutex, which is not recursive. Once the sender has
  // ended, the file simply waits for the next start.
  void enqueue(const std::string& text) {
    const fs::path file = outbox / envelopeName();
    if (!writePrivateFile(file, text)) {
      OVLOG(3).metadata("path", file.string()).message("[SENTRY] Envelope not written");
      return;
    }
    std::lock_guard lock(mutex);
    queue.push_back(file);
    wake.notify_all();
  }

  // 2xx: sent and removed. Anything else keeps the file for the next start.
  void send(const fs::path& file) {
    const std::string body = readFile(file);
    // discardOutbox() may have deleted the file after the sender took it from the queue.
    if (body.empty()) return;
    httplib::Client client(dsn.endpointBase());
    client.enable_server_certificate_verification(true);
    client.set_ca_cert_path("/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs");
    client.set_connection_timeout(options.connectTimeout);
    client.set_read_timeout(options.exchangeTimeout);
    client.set_write_timeout(options.exchangeTimeout);
    client.set_keep_alive(false);
    const httplib::Headers headers{
        {"X-Sentry-Auth", "Sentry sentry_version=7, sentry_key=" + dsn.publicKey +
                              ", sentry_client=marlix-native/" +
                              std::string(SentryUtils::kServerVersion)}};
    const std::string path = "/api/" + dsn.projectId + "/envelope/";
    const httplib::Result result =
        client.Post(path, headers, body, "application/x-sentry-envelope");
    if (result && result->status >= 200 && result->status < 300) {
      std::error_code ignored;
      fs::remove(file, ignored);
      return;
    }
    if (result) {
      OVLOG(3).metadata("status", result->status).message("[SENTRY] Envelope kept for later");
    } else {
      OVLOG(3)
          .metadata("reason", httplib::to_string(result.error()))
          .message("[SENTRY] Envelope kept for later");
    }
  }

  // The lock is released only while sending, so callers can queue more during a slow request. A
  // file that fails is not queued again, which keeps a dead endpoint from causing a busy loop.
  void run() {
    std::unique_lock lock(mutex);
    while (true) {
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;  // stopping and drained
      const fs::path file = queue.front();
      queue.pop_front();
      // Set under the same lock as the pop, so close() cannot see an empty queue and miss the
      // request about to start.
      sending = true;
      lock.unlock();
      send(file);
      lock.lock();
      sending = false;
      idle.notify_all();
    }
  }

  // Changes the stored session and returns a copy. The sid stays the same, and `init` false marks
  // the result as an update to a session already announced.
  Json sessionUpdate(const std::string& status, bool init) {
    session["status"] = status;
    session["init"] = init;
    session["timestamp"] = now();
    return session;
  }
};

std::unique_ptr<SentryClient> SentryClient::start(SentryClientOptions options) {
  const std::optional<SentryDsn> dsn = splitSentryDsn(options.dsn);
  if (!dsn) {
    OVLOG(3).message("[SENTRY] No usable DSN; crash reporting not started");
    return nullptr;
  }
  if (!sentryEndpointAllowed(dsn->scheme, dsn->host)) {
    OVLOG(3)
        .metadata("host", dsn->host)
        .message("[SENTRY] Plain http only to loopback; crash reporting not started");
    return nullptr;
  }
  auto shared = std::make_shared<Shared>();
  shared->options = std::move(options);
  shared->dsn = *dsn;
  shared->outbox = shared->options.databasePath / "outbox";
  std::error_code error;
  fs::create_directories(shared->outbox, error);
  fs::permissions(shared->outbox, fs::perms::owner_all, error);
  // Decides on the outcome, since the errors of the two calls above are not looked at; a link in
  // place of the folder is refused too.
  if (!fs::is_directory(fs::symlink_status(shared->outbox, error))) {
    OVLOG(3).metadata("path", shared->outbox.string()).message("[SENTRY] No outbox folder");
    return nullptr;
  }
  shared->dumpName = StringFunctions::generateUuidString() + ".dmp";

  // What earlier runs could not send goes first, oldest first.
  std::vector<fs::path> waiting;
  // Collected before this run writes its first envelope, so no file enters the queue twice.
  for (fs::directory_iterator it(shared->outbox, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code statusError;
    if (fs::is_regular_file(it->symlink_status(statusError)) &&
        it->path().extension() == ".envelope") {
      waiting.push_back(it->path());
    }
  }
  std::sort(waiting.begin(), waiting.end(), [](const fs::path& a, const fs::path& b) {
    std::error_code ignored;
    const auto aTime = fs::last_write_time(a, ignored);
    const auto bTime = fs::last_write_time(b, ignored);
    // The name decides only between equal file times, where its time and count give the order of
    // writing.
    return aTime != bTime ? aTime < bTime : a.filename() < b.filename();
  });
  shared->queue.assign(waiting.begin(), waiting.end());

  // The session a previous run left open ends now.
  const fs::path openSession = shared->options.databasePath / kOpenSessionFile;
  // A missing or damaged file parses to a discarded value instead of throwing; is_object() is then
  // false and no session is ended.
  const Json previous = Json::parse(readFile(openSession), nullptr, false);
  if (previous.is_object() && previous.contains("session")) {
    Json ended = previous["session"];
    const std::string dump = previous.value("dump", "");
    // The open-session file is still there only if close() did not remove it. A dump under the
    // recorded name means the run crashed; without one, as after a kill or power loss, it ended
    // abnormally.
    const bool crashed =
        !dump.empty() && fs::exists(shared->options.databasePath / "crashes" / dump);
    ended["status"] = crashed ? "crashed" : "abnormal";
    ended["init"] = false;
    ended["timestamp"] = now();
    shared->enqueue(shared->envelope("session", ended));
  }

  shared->session =
      Json{{"sid", StringFunctions::generateUuidString()},
           {"did", shared->options.installId},
           {"init", true},
           {"started", now()},
           {"timestamp", now()},
           {"status", "ok"},
           {"errors", 0},
           {"attrs",
            {{"release", shared->options.release}, {"environment", shared->options.environment}}}};
  // Overwrites the previous run's record, so it must come after that record was read. The dump
  // name is stored with the session so that the next start can tell whether this run crashed.
  writePrivateFile(openSession,
                   Json{{"session", shared->session}, {"dump", shared->dumpName}}.dump());
  shared->enqueue(shared->envelope("session", shared->session));

  // Started last, when the options, DSN and queue are in place. The envelopes queued above need no
  // wake-up, because run() checks the queue before it waits.
  std::thread([shared] { shared->run(); }).detach();
  return std::unique_ptr<SentryClient>(new SentryClient(shared));
}

SentryClient::SentryClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

SentryClient::~SentryClient() { close(); }

// A bare file name; the next start looks for it in "crashes" below the database path.
const std::string& SentryClient::crashDumpName() const { return shared_->dumpName; }

// Applies to events captured from now on; envelopes already written keep their tags.
void SentryClient::setTag(const std::string& key, const std::string& value) {
  std::lock_guard lock(shared_->mutex);
  shared_->tags[key] = value;
}

// Replaces the whole context of that name, including members not given again.
void SentryClient::setContext(const std::string& name, std::map<std::string, std::string> members) {
  std::lock_guard lock(shared_->mutex);
  shared_->contexts[name] = std::move(members);
}

// An empty optional leaves the user out of later events.
void SentryClient::setUser(std::optional<std::map<std::string, std::string>> user) {
  std::lock_guard lock(shared_->mutex);
  shared_->user = std::move(user);
}

void SentryClient::captureEvent(const SentryEvent& event) {
  Json payload{{"event_id", eventId()},
               {"timestamp", now()},
               {"platform", "native"},
               {"level", event.level},
               {"logger", event.logger},
               {"message", {{"formatted", event.message}}},
               {"release", shared_->options.release},
               {"environment", shared_->options.environment}};
  // Left out when empty, so that the service groups the event by its own rules.
  if (!event.fingerprint.empty()) payload["fingerprint"] = event.fingerprint;
  {
    std::lock_guard lock(shared_->mutex);
    Json tags = shared_->tags;
    // The event's own tags win over the client's. Contexts below are replaced whole: a client
    // context {x:1, y:2} and an event context of the same name {x:3} give {x:3}.
    for (const auto& [key, value] : event.tags) tags[key] = value;
    payload["tags"] = tags;
    Json contexts = shared_->contexts;
    for (const auto& [name, members] : event.contexts) contexts[name] = members;
    if (!contexts.empty()) payload["contexts"] = contexts;
    if (shared_->user) payload["user"] = *shared_->user;
  }
  shared_->enqueue(shared_->envelope("event", payload));
}

// Runs once; later calls, such as the destructor's after an explicit close, return at the flag.
void SentryClient::close() {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return;
    shared_->closed = true;
  }
  // Queued before `stopping` is set, so the sender still tries to deliver the end of the session.
  shared_->enqueue(shared_->envelope("session", shared_->sessionUpdate("exited", false)));
  std::error_code ignored;
  // Its absence tells the next start that this session ended in order.
  fs::remove(shared_->options.databasePath / kOpenSessionFile, ignored);
  std::unique_lock lock(shared_->mutex);
  shared_->stopping = true;
  shared_->wake.notify_all();
  // A stalled endpoint delays the close by at most the flush time-out; the sender thread then
  // finishes on its own and what it did not send stays in the outbox.
  shared_->idle.wait_for(lock, shared_->options.flushTimeout,
                         [&] { return shared_->queue.empty() && !shared_->sending; });
  // Makes the sender stop after its current request; the files themselves are untouched.
  shared_->queue.clear();
}

// Empties the queue first so that the sender takes no further file, then deletes the envelopes. A
// request already under way is not called back.
void SentryClient::discardOutbox() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->queue.clear();
  }
  std::error_code error;
  for (fs::directory_iterator it(shared_->outbox, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code ignored;
    if (it->path().extension() == ".envelope") fs::remove(it->path(), ignored);
  }
}
