// ServerBootstrap::run as a real process (the probe program) over a fresh writable root, on
// loopback: the store and folders it leaves, its start-up records, the runtime gate in both
// start modes, its failures, its threads and its shut-down.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProcessRunner.h"
#include "ScopedEnvironment.h"
#include "SourceTree.h"
#include "WaitUntil.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Owns a fresh temporary folder but hands out a "root" folder inside it that does not exist yet,
// so the server has to create its root itself. The outer folder has room for files that must stay
// outside the root, such as the captured standard error and the demo stub.
class TempRoot {
 public:
  TempRoot() {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string, and it holds the real name afterwards.
    std::string pattern = (fs::temp_directory_path() / "bootstrap-run-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::path(pattern) / "root";
  }
  ~TempRoot() {
    // The overload with an error code does not throw for file system errors, which would end the
    // program if they left a destructor.
    std::error_code ec;
    fs::remove_all(path_.parent_path(), ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Binding with port 0 lets the kernel choose a port, and getsockname reads the choice back. The
// socket is closed before returning, so the number is not reserved for the caller.
uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// One HTTP exchange on a new connection; nothing when nobody listens.
struct HttpAnswer {
  // Stays 0 when a connection was made but the answer did not begin as HTTP/1.1. That differs from
  // an empty optional, which means the connection failed.
  int status = 0;
  std::string body;
};
std::optional<HttpAnswer> httpRequest(uint16_t port, const std::string& method,
                                      const std::string& path, const std::string& body = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // Five seconds without data make recv fail, which ends the read loop below like a closed
  // connection; whatever arrived by then is still parsed.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // "Connection: close" asks the server to hang up after its answer. The read loop depends on
  // that, since it looks at no length and reads until the end of the stream.
  std::string request = method + " " + path +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n";
  if (!body.empty())
    request +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
  ::close(fd);
  HttpAnswer result;
  if (answer.rfind("HTTP/1.1 ", 0) != 0) return result;
  // "HTTP/1.1 " is nine characters long, so "HTTP/1.1 503 ..." yields 503.
  result.status = std::stoi(answer.substr(9, 3));
  auto end = answer.find("\r\n\r\n");
  // The body is everything after the blank line, as received; chunked encoding is not undone.
  if (end != std::string::npos) result.body = answer.substr(end + 4);
  return result;
}

// The probe as a child process with its own writable root; standard error goes to a file.
class Probe {
 public:
  // Exit code of a child that could not put a read-only medium under the root.
  static constexpr int kNoMountNamespace = 125;

  Probe(const fs::path& root, std::vector<std::string> args, bool readOnlyRoot = false)
      : errorFile_(root.parent_path() / "stderr.txt") {
    // The argument list is complete before the fork, and the child works on its own copy of it.
    // The error file lies beside the root, so a read-only mount over the root does not cover it.
    std::vector<std::string> argv = {mx::test::buildTreePath(MARLIX_BOOTSTRAP_PROBE).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("MARLIX_WRITABLE_ROOT", root.c_str(), 1);
      if (readOnlyRoot) {
        // In a mount namespace of its own, so the host sees nothing of it.
        fs::create_directories(root);
        // A new namespace alone is not enough, because shared mounts still pass changes on to the
        // host. The whole tree is therefore made private before the tmpfs goes over the root.
        // Without the privilege for this the child ends with 125, which the read-only test turns
        // into a skip.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", root.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0)
          ::_exit(kNoMountNamespace);
      }
      // Truncating gives each probe an empty error file, so a second start under the same root
      // does not show the text of the first.
      int fd = ::open(errorFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      // execv wants writable pointers with a null at the end; they point into argv, which must not
      // change after this. If execv returns at all, the child leaves with 127 through _exit, which
      // skips the exit handlers copied from the test process.
      std::vector<char*> raw;
      for (auto& arg : argv) raw.push_back(arg.data());
      raw.push_back(nullptr);
      ::execv(raw[0], raw.data());
      ::_exit(127);
    }
  }
  ~Probe() {
    // A failed assertion can leave a test while the server still runs, so the process is killed
    // and reaped here. Once a status is stored the pid has been reaped and may belong to another
    // process, so it is left alone.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The wait status once the process ended within `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout = 20s) {
    // A process can be reaped only once, so later calls answer from the stored status.
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // With WNOHANG waitpid returns 0 while the child runs and its pid once it has ended; the
      // status is stored and returned in one step.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return status_ = status;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  // Reads the file anew on each call, so it can be used while the probe is still running as well
  // as after it.
  std::string errors() const {
    std::ifstream in(errorFile_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Names come back as the kernel keeps them, at most 15 bytes, and threads that share a name
  // appear once. If the task folder cannot be opened, for instance because the process has been
  // reaped, the set is empty.
  std::set<std::string> threadNames() const {
    std::set<std::string> names;
    fs::path tasks = "/proc/" + std::to_string(pid_) + "/task";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(tasks, ec)) {
      std::ifstream comm(entry.path() / "comm");
      std::string name;
      std::getline(comm, name);
      names.insert(name);
    }
    return names;
  }

 private:
  fs::path errorFile_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The messages of the session's file log, in order.
std::vector<std::string> logMessages(const fs::path& root) {
  std::vector<std::string> messages;
  std::ifstream in(root / "logs" / "marlix-server-probe.log");
  for (std::string line; std::getline(in, line);) {
    // The log holds one JSON record per line. Parsing without exceptions turns a half-written line
    // into a value that is not an object, so it is skipped; a missing log gives no messages.
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_object() && record.contains("message") && record["message"].is_string())
      messages.push_back(record["message"].get<std::string>());
  }
  return messages;
}

// Whether `expected` appear in this order (others may come between).
::testing::AssertionResult inOrder(const std::vector<std::string>& messages,
                                   const std::vector<std::string>& expected) {
  // Index of the next expected message. For the log A, B, A, C and the expectation A, C it becomes
  // 1 at the first A and 2 at C, which is success. On failure it points at the first message not
  // found after its predecessors.
  size_t next = 0;
  for (const auto& message : messages)
    if (next < expected.size() && message == expected[next]) ++next;
  if (next == expected.size()) return ::testing::AssertionSuccess();
  std::string seen;
  for (const auto& message : messages) seen += "\n  " + message;
  return ::testing::AssertionFailure()
         << "missing or out of order: \"" << expected[next] << "\"; the log:" << seen;
}

// Returns the program's output with its line end, so callers compare with "0\n" and count 37
// characters for a 36-character UUID.
std::string sqlite(const fs::path& db, const std::string& query) {
  auto result = mx::test::runProcess({"sqlite3", db.string(), query});
  return result.output;
}

// Waits until the port answers the request; the first answer counts.
std::optional<HttpAnswer> firstAnswer(uint16_t port, const std::string& path, Probe& probe) {
  std::optional<HttpAnswer> answer;
  mx::test::waitUntil(
      [&] {
        // While nobody listens the request gives nothing and is tried again. Any answer ends the
        // wait, a 503 included, so callers see the server's very first reply.
        answer = httpRequest(port, "GET", path);
        return answer.has_value() || probe.wait(0ms).has_value();
      },
      20s);
  return answer;
}

// A WebSocket client on "/ws" that subscribes to network/live, then counts the pushes on a
// thread of its own (the only one using the stream from then on) until the server closes the
// session.
class LiveSubscriber {
 public:
  // Connecting, the handshake and the subscription are done here before the reader thread exists,
  // so the stream never has two users at once. A failure in these steps throws to the test. The
  // constructor then gives the first frame up to ten seconds to arrive.
  explicit LiveSubscriber(uint16_t port) {
    namespace asio = boost::asio;
    asio::ip::tcp::resolver resolver(io_);
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    ws_.write(boost::asio::buffer(
        nlohmann::json{{"type", "subscribe"}, {"op", "network/live"}, {"id", "s1"}}.dump()));
    reader_ = std::thread([this] { read(); });
    mx::test::waitUntil([this] { return frames_ > 0; }, 10s);
  }
  ~LiveSubscriber() {
    // The reader sits in a blocking read; shutting the socket down makes that read fail, so the
    // join can finish. A thread still joinable at its destruction would end the program.
    boost::system::error_code ignored;
    ws_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    reader_.join();
  }
  bool subscribed() const { return subscribed_; }
  int liveFrames() const { return liveFrames_; }
  bool closedByServer() const { return closed_; }
  std::string firstFrame() const {
    // The reader thread writes this string, so both sides take the mutex; the counters and flags
    // are atomics and need none.
    std::lock_guard lock(mutex_);
    return first_;
  }

 private:
  void read() {
    try {
      for (;;) {
        boost::beast::flat_buffer buffer;
        ws_.read(buffer);
        const auto frame =
            nlohmann::json::parse(boost::beast::buffers_to_string(buffer.data()), nullptr, false);
        if (frames_++ == 0) {
          std::lock_guard lock(mutex_);
          first_ = frame.dump();
          // The first frame must be the answer to the subscription, recognised by the id "s1" that
          // the constructor sent. A refusal or an earlier push leaves the flag false, and
          // firstFrame then shows what came instead.
          subscribed_ = frame.value("type", "") == "response" && frame.value("id", "") == "s1";
        }
        if (frame.value("op", "") == "network/live") ++liveFrames_;
      }
    } catch (const boost::system::system_error& e) {
      // True only after a WebSocket close handshake. A connection that merely breaks, or the
      // shutdown in the destructor, ends the loop with another error and leaves it false.
      closed_ = e.code() == boost::beast::websocket::error::closed;
    }
  }

  // Must be declared before the stream, which is built on it and has to be destroyed first.
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string first_;
  std::atomic<int> frames_{0}, liveFrames_{0};
  std::atomic<bool> subscribed_{false}, closed_{false};
};

// Each test gets its own root and port. Probes are locals of the test body, so they are gone
// before the fixture removes the folder they write to.
class ServerBootstrapRun : public ::testing::Test {
 protected:
  TempRoot root;
  uint16_t port = freePort();
};

TEST_F(ServerBootstrapRun, ModeOneServesWithTheRuntimeRunningAndShutsDownInOrder) {
  MX_SKIP_WITHOUT_PROGRAM("sqlite3");
  std::string firstId;
  // Starts twice over the same root: the first start creates the store, the second has to find it
  // and keep its install id.
  for (int start = 0; start < 2; ++start) {
    Probe probe(root.path(), {std::to_string(port), "1"});
    auto answer = firstAnswer(port, "/api/network/live", probe);
    ASSERT_TRUE(answer.has_value()) << probe.errors();
    // The gate let the very first request through: the runtime ran before the port opened.
    EXPECT_NE(answer->status, 503) << answer->body;
    EXPECT_EQ(answer->status, 426) << "the live document is served over WebSocket";
    const auto threads = probe.threadNames();
    EXPECT_TRUE(threads.count("tick")) << "the runtime's tick thread runs";
    EXPECT_TRUE(threads.count("history-purge"));
    EXPECT_TRUE(threads.count("http-port-confl")) << "the kernel keeps 15 bytes of the name";
    EXPECT_FALSE(threads.count("parent-watch")) << "parent id 0 starts no watchdog";

    ASSERT_EQ(::kill(probe.pid(), SIGTERM), 0);
    auto status = probe.wait();
    ASSERT_TRUE(status.has_value()) << "no exit after SIGTERM";
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status << probe.errors();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << probe.errors();

    const auto messages = logMessages(root.path());
    EXPECT_TRUE(inOrder(
        messages,
        {"Retrieving system information", "Initializing Device API", "Initializing Network API",
         "Initializing Server API", "Starting HTTP server", "Starting Marlix runtime",
         "Marlix runtime started", "Goodbye", "probe: stopPlatform", "probe: releasePlatform"}));

    const auto db = root.path() / "data" / "keldra.db";
    const std::string id = sqlite(db, "SELECT value FROM metadata WHERE key = 'install_id';");
    EXPECT_EQ(id.size(), 37u) << "a UUID and a line end: " << id;
    EXPECT_NE(sqlite(db, "SELECT count(*) FROM metadata WHERE key LIKE 'os_%';"), "0\n");
    if (start == 0)
      firstId = id;
    else
      EXPECT_EQ(id, firstId) << "the install id survives a restart";
  }
  // The empty name stands for the root itself.
  for (const char* folder : {"", "data", "logs", "sentry", "backup", "uploads", "uploads/tolvex"}) {
    struct stat info {};
    ASSERT_EQ(::stat((root.path() / folder).c_str(), &info), 0) << folder;
    // The mask drops the file type bits and keeps the nine permission bits, so each folder must be
    // open to its owner and to nobody else.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }
}

TEST_F(ServerBootstrapRun, ModeZeroGatesUntilARigIsOpened) {
  // With demo mode the lifecycle service is built and shut down too (no demo program lies
  // beside the probe, so it only reports itself unsupported).
  for (const char* flag : {"", "demo"}) {
    SCOPED_TRACE(std::string("flag \"") + flag + "\"");
    std::vector<std::string> args = {std::to_string(port), "0"};
    if (*flag) args.push_back(flag);
    Probe probe(root.path(), args);
    auto answer = firstAnswer(port, "/api/network/live", probe);
    ASSERT_TRUE(answer.has_value()) << probe.errors();
    EXPECT_EQ(answer->status, 503);
    // The code in the body tells the runtime gate's 503 from a 503 with another cause.
    EXPECT_EQ(nlohmann::json::parse(answer->body, nullptr, false).value("code", ""),
              "runtime_inactive");
    EXPECT_FALSE(probe.threadNames().count("tick")) << "no runtime before a rig is opened";
    ::kill(probe.pid(), SIGTERM);
    auto status = probe.wait();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status << probe.errors();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << probe.errors();
    // Demo mode was offered, never used: its shut-down has nothing to report.
    const auto messages = logMessages(root.path());
    // Counted instead of checked with inOrder, because here the record must be absent.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Demo lifecycle shut down"), 0);
  }
}

TEST_F(ServerBootstrapRun, ModeZeroGateFollowsTheRigRuntimeOverManyOpens) {
  Probe probe(root.path(), {std::to_string(port), "0"});
  // This path answers without a running runtime, so it serves to wait for the server; the gated
  // live path is left for the rounds.
  ASSERT_TRUE(firstAnswer(port, "/api/rigs", probe).has_value()) << probe.errors();
  // httpRequest sends no cookie or token, so later requests can build on this guest session only
  // through state the server keeps.
  auto guest = httpRequest(port, "POST", "/api/server/session/user", R"({"guest": true})");
  ASSERT_TRUE(guest && guest->status == 200) << (guest ? guest->body : "no answer");
  auto created = httpRequest(port, "POST", "/api/rigs",
                             R"({"name": "Stage", "scopeMode": "all", "selectedUniverses": [1]})");
  ASSERT_TRUE(created.has_value());
  ASSERT_LT(created->status, 300) << created->body;
  const std::string rigId =
      nlohmann::json::parse(created->body, nullptr, false).value("id", std::string());
  ASSERT_FALSE(rigId.empty()) << created->body;
  const std::string open = nlohmann::json{{"mode", "active"}, {"rigId", rigId}}.dump();
  // Optional because it can connect only after the first rig is open, yet must outlive the loop.
  // Being declared after the probe, it is destroyed before it.
  std::optional<LiveSubscriber> subscriber;

  // Each round checks the gate in both directions, so a state left over from an earlier open or
  // close shows up in a later round.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto opened = httpRequest(port, "POST", "/api/rig/runtime", open);
    ASSERT_TRUE(opened.has_value());
    ASSERT_EQ(opened->status, 200) << opened->body;
    // The topic is refused while no rig runs; the subscription then lasts through the rounds.
    if (round == 0) subscriber.emplace(port);
    auto live = httpRequest(port, "GET", "/api/network/live");
    ASSERT_TRUE(live.has_value());
    EXPECT_NE(live->status, 503) << "an active rig opens the gate";
    auto closed = httpRequest(port, "DELETE", "/api/rig/runtime");
    ASSERT_TRUE(closed.has_value());
    ASSERT_EQ(closed->status, 200) << closed->body;
    live = httpRequest(port, "GET", "/api/network/live");
    ASSERT_TRUE(live.has_value());
    EXPECT_EQ(live->status, 503) << "closing the rig closes the gate";
  }
  ASSERT_TRUE(subscriber.has_value());
  EXPECT_TRUE(subscriber->subscribed()) << subscriber->firstFrame();
  EXPECT_GT(subscriber->liveFrames(), 0) << "pushes reached the subscriber while a rig ran";
  ::kill(probe.pid(), SIGTERM);
  auto status = probe.wait();
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status << probe.errors();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << probe.errors();
  // The reader thread may notice the close a little after the process has ended, so this polls
  // instead of reading the flag once.
  EXPECT_TRUE(mx::test::waitUntil([&] { return subscriber->closedByServer(); }, 5s))
      << "the session ended with the server";
  // The probe runs under the sanitizers in their builds: any report lands in its errors.
  EXPECT_EQ(probe.errors().find("Sanitizer"), std::string::npos) << probe.errors();
}

TEST_F(ServerBootstrapRun, ADemoStartReachesRunningAndShutDownKeepsItsOrder) {
  MX_SKIP_WITHOUT_PROGRAM("python3");
  // Placed beside the root, which does not exist before the server's first start.
  const fs::path stub = root.path().parent_path() / "demo-child.py";
  // The demo lifecycle's own stand-in child, here sending its readiness token.
  const char* source = std::getenv("MARLIX_SOURCE_DIR");
  // Without the variable the folder is found from this source file: three steps up from
  // server/tests/integration/ServerBootstrapRunTest.cpp lead to server.
  const fs::path server = source ? fs::path(source) / "server"
                                 : fs::path(__FILE__).parent_path().parent_path().parent_path();
  fs::copy_file(server / "impl/runtime/tests/helpers/demo_server_stub.py", stub);
  mx::test::ScopedEnvironment savedToken{"STUB_SENDS_TOKEN"};
  // The probe copies its environment when it is forked, so this and the address below must be set
  // before the loop creates one.
  mx::test::ScopedEnvironment::set("STUB_SENDS_TOKEN", "1");
  // The copy is started as a program, so its owner needs the execute permission.
  fs::permissions(stub, fs::perms::owner_all);
  const uint16_t demoPort = freePort();
  // Crash reporting needs an address; nothing answers on this one.
  mx::test::ScopedEnvironment saved{"SENTRY_DSN"};
  mx::test::ScopedEnvironment::set("SENTRY_DSN", "http://key@127.0.0.1:9/1");
  // The first run gets consent while it serves, the second finds it stored at start-up; both
  // close crash reporting last.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    std::error_code ignored;
    // Removes the previous start's log, so its records cannot satisfy the order check of the
    // second start.
    fs::remove(root.path() / "logs" / "marlix-server-probe.log", ignored);
    Probe probe(root.path(), {std::to_string(port), "0", "demo", "sentry",
                              "demo-child=" + stub.string() + ":" + std::to_string(demoPort)});
    ASSERT_TRUE(firstAnswer(port, "/api/demo/state", probe).has_value()) << probe.errors();
    if (start == 0) {
      auto consent =
          httpRequest(port, "POST", "/api/server/telemetry/consent", R"({"granted": true})");
      ASSERT_TRUE(consent.has_value());
      EXPECT_EQ(consent->status, 200) << consent->body;
    }
    auto started = httpRequest(port, "POST", "/api/demo/start");
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->status, 200) << started->body;
    const auto document = nlohmann::json::parse(started->body, nullptr, false);
    // The reply to the start request already has to say "running"; the test does not poll for it.
    EXPECT_EQ(document.value("state", ""), "running") << started->body;
    EXPECT_EQ(document.value("runtime", nlohmann::json()), nlohmann::json({{"mode", "demo"}}));
    auto state = httpRequest(port, "GET", "/api/demo/state");
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(nlohmann::json::parse(state->body, nullptr, false).value("state", ""), "running");
    // Stays 0 if the stub left no pid file. The assertion below matters for the later kill, where
    // pid 0 would mean the test's own process group.
    pid_t child = 0;
    std::ifstream(root.path() / "demo" / "stub.pid") >> child;
    ASSERT_GT(child, 0);

    ASSERT_EQ(::kill(probe.pid(), SIGTERM), 0);
    auto status = probe.wait();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status << probe.errors();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << probe.errors();
    // Signal 0 delivers nothing and only asks whether the process exists, so a failure here means
    // the child is gone.
    EXPECT_NE(::kill(child, 0), 0) << "the demo child outlived the server";
    EXPECT_TRUE(
        inOrder(logMessages(root.path()),
                {"Demo server ready", "Goodbye", "Demo lifecycle shut down", "probe: stopPlatform",
                 "Runtime host stopped", "probe: releasePlatform", "Crash reporting closed"}));
  }
}

TEST_F(ServerBootstrapRun, AReadOnlyRootEndsWithExitCodeOneAndNoStore) {
  Probe probe(root.path(), {std::to_string(port), "1"}, /*readOnlyRoot=*/true);
  auto status = probe.wait();
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status)) << probe.errors();
  // The child uses this code when it could not mount the medium, so it says nothing about the
  // server.
  if (WEXITSTATUS(*status) == Probe::kNoMountNamespace)
    GTEST_SKIP() << "no mount namespace for a read-only tmpfs here";
  EXPECT_EQ(WEXITSTATUS(*status), 1) << probe.errors();
  const std::string errors = probe.errors();
  // A search backwards from position 0 tests for a prefix: the message must be the first thing on
  // standard error.
  EXPECT_EQ(errors.rfind("Failed to initialize writable application paths: ", 0), 0u) << errors;
  EXPECT_NE(errors.find("Read-only file system"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("run threw"), std::string::npos) << "a return, not a throw";
  // The tmpfs existed only in the child's namespace, so this looks at the plain folder that the
  // child created before mounting. A file in it would mean that something was written outside the
  // read-only medium.
  EXPECT_TRUE(fs::is_empty(root.path())) << "nothing was written beside the medium";
}

TEST_F(ServerBootstrapRun, AFailedImmediateStartThrowsAndLeavesNothingRunning) {
  Probe probe(root.path(), {std::to_string(port), "1", "throw-controller"});
  auto status = probe.wait();
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status)) << probe.errors();
  // The probe returns 3 only from its exception handler, so this shows that the provider's
  // exception travelled out of run.
  EXPECT_EQ(WEXITSTATUS(*status), 3) << probe.errors();
  const std::string errors = probe.errors();
  EXPECT_NE(errors.find("run threw: controller provider failed"), std::string::npos) << errors;
  // Only the main thread is left once run has thrown (the sanitizer's leak check ran too).
  EXPECT_NE(errors.find("threads: mx_bootstrap_pr\n"), std::string::npos) << errors;
  // The probe has been reaped by now, so no result means that the connection was refused.
  EXPECT_FALSE(httpRequest(port, "GET", "/api/network/live").has_value()) << "nothing listens";
}

TEST_F(ServerBootstrapRun, ATakenPortThrowsAfterTheRuntimeStopped) {
  // Takes the fixture's port before the probe starts and holds it until the probe has ended, so
  // the server cannot get it at any moment of its start.
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 4), 0);

  Probe probe(root.path(), {std::to_string(port), "1"});
  auto status = probe.wait();
  ::close(taken);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status)) << probe.errors();
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  const std::string errors = probe.errors();
  // Only the fixed part of the message is compared; the system's reason after the last colon is
  // left open.
  EXPECT_NE(errors.find("run threw: Cannot listen on 127.0.0.1:" + std::to_string(port) + ": "),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("threads: mx_bootstrap_pr\n"), std::string::npos) << errors;
  // The runtime starts before the port is opened, so this failure comes with a running runtime,
  // and both platform hooks still have to be called in their order.
  EXPECT_TRUE(inOrder(logMessages(root.path()),
                      {"Marlix runtime started", "probe: stopPlatform", "probe: releasePlatform"}));
}

TEST_F(ServerBootstrapRun, AParentIdStartsTheWatchdogThread) {
  // Stands in for the server's parent. It sleeps for 30 seconds, so the test must reach the stop
  // below before it ends by itself.
  mx::test::BackgroundProcess parent({"sleep", "30"});
  Probe probe(root.path(), {std::to_string(port), "0", "parent=" + std::to_string(parent.pid())});
  ASSERT_TRUE(firstAnswer(port, "/api/rigs", probe).has_value()) << probe.errors();
  const auto threads = probe.threadNames();
  EXPECT_TRUE(threads.count("parent-watch"));
  EXPECT_TRUE(threads.count("http-port-confl"));
  // The parent going away ends the server through the same orderly shut-down.
  parent.stop();
  // A shorter limit than the usual 20 seconds, counted from the moment the parent was stopped.
  auto status = probe.wait(15s);
  ASSERT_TRUE(status.has_value()) << "the server outlived its parent";
  ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status << probe.errors();
  // Past its grace the watchdog ends the process with 1; a sanitizer report also ends it so.
  EXPECT_EQ(WEXITSTATUS(*status), 0) << probe.errors();
  EXPECT_TRUE(inOrder(logMessages(root.path()), {"Goodbye"}));
}

}  // namespace
