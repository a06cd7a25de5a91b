#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
// g++ 12 warns inside libstdc++'s own regex compiler (a false positive, -O0 as -O2).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <thread>

#include "HttpCore.h"
#include "RawHttpClient.h"

namespace mx::http::core {
namespace {

using test::get;
using test::RawConnection;
using test::roundTrip;

namespace fs = std::filesystem;

void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A running core on an ephemeral loopback port with a few test routes and a public folder.
class HttpCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("mx-http-core-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    writeFile(dir_ / "public/index.html", "<html>index</html>");
    writeFile(dir_ / "public/app.js", "console.log(1)");
    writeFile(dir_ / "public/css/site.css", "body{}");
    writeFile(dir_ / "secret.txt", "secret");
    fs::create_symlink(dir_ / "secret.txt", dir_ / "public/out.txt");
    fs::create_symlink("app.js", dir_ / "public/inside.js");

    AccessPolicy access;
    access.crossOrigins = {"http://allowed.example:9000"};
    access.extraHosts = {"marlix.local"};
    ServerLimits limits;
    limits.lingerTimeout = std::chrono::milliseconds(500);
    core_ = std::make_unique<HttpCore>(limits, access);
    core_->setErrorHandler([](unsigned status, const Request& r, const RefusalCause& cause) {
      Response resp(status);
      if (r.path.rfind("/api/", 0) == 0) {
        resp.headers.set("Content-Type", "application/json");
        resp.body = "{\"error\":" + std::to_string(status);
        if (!cause.empty())
          resp.body += ",\"code\":\"" + cause.code + "\",\"message\":\"" + cause.message + "\"";
        resp.body += "}";
      }
      return resp;
    });
    core_->addPostHandlingAdvice(
        [](const Request&, Response& r) { r.headers.set("X-Post", "yes"); });
    core_->addPreSendingObserver([this](const Request& q, const Response& r) {
      std::lock_guard lock(seenMutex_);
      seen_.push_back(std::to_string(r.status) + " " + q.path);
    });
    core_->addPreRoutingAdvice([](const Request& r) -> std::optional<Response> {
      if (r.path == "/api/gated") return Response::json(503, "{}");
      return std::nullopt;
    });
    auto& router = core_->router();
    router.add({Method::Get, Method::Post}, "/api/echo", [](const Request& q, Reply reply) {
      Response r = Response::text(200, q.methodName + " " + q.path + " " + q.query + " " + q.body,
                                  "text/plain");
      reply(std::move(r));
    });
    router.add(
        {Method::Get}, "/api/rigs/{id}/files/{name:[A-Za-z0-9.-]+}",
        [](const Request& q, Reply reply) {
          reply(Response::text(200,
                               std::string(q.param("id")) + "|" + std::string(q.param("name")) +
                                   "|" + q.queryParam("x").value_or("-"),
                               "text/plain"));
        });
    router.add({Method::Get}, "/api/header", [](const Request& q, Reply reply) {
      reply(
          Response::text(200, std::string(q.headers.get("X-Folded").value_or("-")), "text/plain"));
    });
    router.add({Method::Get}, "/api/throw",
               [](const Request&, Reply) { throw std::runtime_error("boom"); });
    router.add({Method::Get}, "/api/noreply", [](const Request&, Reply) {});
    router.add({Method::Get}, "/api/block", [this](const Request&, Reply reply) {
      blocked_.set_value();
      release_.get_future().wait();
      reply(Response(200));
    });
    router.add({Method::Get}, "/api/pool", [this](const Request&, Reply reply) {
      core_->workers().submit([reply](const std::stop_token&) {
        reply(Response::text(200, "from pool", "text/plain"));
      });
    });
    router.add(
        {Method::Post}, "/api/small",
        [](const Request& q, Reply reply) {
          reply(Response::text(200, std::to_string(q.body.size()), "text/plain"));
        },
        RouteOptions{BodyPolicy::whole(1024)});
    StaticMount mount;
    mount.root = dir_ / "public";
    core_->mountStatic(mount);
    core_->listen("127.0.0.1", 0);
    port_ = core_->localPort();
    runner_ = std::thread([this] { core_->run(); });
  }

  void TearDown() override {
    core_->quit();
    runner_.join();
    core_.reset();
    fs::remove_all(dir_);
  }

  std::string request(const std::string& method, const std::string& target,
                      const std::string& extra = "", const std::string& body = "") {
    std::string r = method + " " + target +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" + extra;
    if (!body.empty() || method == "POST")
      r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
  }

  std::vector<std::string> seen() {
    std::lock_guard lock(seenMutex_);
    return seen_;
  }

  fs::path dir_;
  std::unique_ptr<HttpCore> core_;
  std::thread runner_;
  std::uint16_t port_ = 0;
  std::promise<void> blocked_, release_;
  std::mutex seenMutex_;
  std::vector<std::string> seen_;
};

TEST_F(HttpCoreTest, RoutesWithCapturesQueryBodyAndKeepAlive) {
  RawConnection c(port_);
  c.send(request("GET", "/api/echo?a=1"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "GET /api/echo a=1 ");
  EXPECT_EQ(r->header("x-post"), "yes");
  c.send(request("POST", "/api/echo", "", "hello"));  // same connection
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /api/echo  hello");

  r = roundTrip(port_, request("GET", "/api/rigs/r%201/files/fw-1.2.bin?x=a+b"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "r 1|fw-1.2.bin|a b");
  // Outside the name's class: no route.
  r = roundTrip(port_, request("GET", "/api/rigs/r1/files/a_b"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

TEST_F(HttpCoreTest, LayerErrorsGoThroughTheErrorHandlerAndAdvicesInOrder) {
  auto r = roundTrip(port_, request("GET", "/api/nothing"));
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "{\"error\":404}");
  EXPECT_FALSE(r->has("x-post"));  // not a handler response
  r = roundTrip(port_, request("DELETE", "/api/echo"));
  EXPECT_EQ(r->status, 405);
  r = roundTrip(port_, request("GET", "/elsewhere"));
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "");
  // Pre-routing answers before the 404 decision and skips post-handling.
  r = roundTrip(port_, request("GET", "/api/gated"));
  EXPECT_EQ(r->status, 503);
  EXPECT_FALSE(r->has("x-post"));
  auto s = seen();
  EXPECT_EQ(s, (std::vector<std::string>{"404 /api/nothing", "405 /api/echo", "404 /elsewhere",
                                         "503 /api/gated"}));
}

TEST_F(HttpCoreTest, ThrowingOrSilentHandlersGet500AndTheServerStaysUp) {
  auto r = roundTrip(port_, request("GET", "/api/throw"));
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "{\"error\":500}");
  r = roundTrip(port_, request("GET", "/api/noreply"));
  EXPECT_EQ(r->status, 500);
  r = roundTrip(port_, request("GET", "/api/pool"));
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "from pool");
}

TEST_F(HttpCoreTest, BadTargetsHostsAndOrigins) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  struct Case {
    std::string bytes;
    int status;
  };
  std::string p = std::to_string(port_);
  std::vector<Case> cases = {
      {"GET /api/echo HTTP/1.1\r\n\r\n", 400},
      {"GET /api/echo HTTP/1.1\r\n" + host + host + "\r\n", 400},
      {"GET /api/echo HTTP/1.1\r\nHost: evil.example:" + p + "\r\n\r\n", 421},
      {"GET /api/echo HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 421},
      {"GET /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 421},
      {"GET /api/echo HTTP/1.1\r\nHost: LOCALHOST:" + p + "\r\n\r\n", 200},
      {"GET /api/echo HTTP/1.1\r\nHost: [::1]:" + p + "\r\n\r\n", 200},
      {"GET /api/echo HTTP/1.1\r\nHost: marlix.local:" + p + "\r\n\r\n", 200},
      {"GET /api/../echo HTTP/1.1\r\n" + host + "\r\n", 400},
      {"GET //api/echo HTTP/1.1\r\n" + host + "\r\n", 400},
      {"GET http://x/api/echo HTTP/1.1\r\n" + host + "\r\n", 400},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414},
      {"GET /a HTTP/1.1\r\n" + host + "X: " + std::string(17000, 'a') + "\r\n\r\n", 431},
      {"NOT HTTP\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    auto r = roundTrip(port_, c.bytes);
    ASSERT_TRUE(r) << c.bytes.substr(0, 60);
    EXPECT_EQ(r->status, c.status) << c.bytes.substr(0, 60);
  }
  auto r = roundTrip(port_, request("GET", "/api/echo", "Host: evil.example:" + p + "\r\n"));
  EXPECT_EQ(r->status, 400);  // two Host fields

  std::atomic<int> posted{0};
  struct OriginCase {
    std::string origin;
    int status;
  };
  for (const auto& c :
       {OriginCase{"http://evil.example", 403}, OriginCase{"null", 403},
        OriginCase{"http://127.0.0.1:" + p, 200}, OriginCase{"http://allowed.example:9000", 200}}) {
    auto resp = roundTrip(port_, request("POST", "/api/echo", "Origin: " + c.origin + "\r\n", "x"));
    EXPECT_EQ(resp->status, c.status) << c.origin;
    if (c.status == 403) {
      EXPECT_NE(resp->body.find("origin_not_allowed"), std::string::npos);
    }
  }
  // A foreign Origin on a GET is not refused (reads cannot be seen cross-site without CORS).
  r = roundTrip(port_, request("GET", "/api/echo", "Origin: http://evil.example\r\n"));
  EXPECT_EQ(r->status, 200);
}

TEST_F(HttpCoreTest, BodyCapsAndExpectContinue) {
  // Over the cap with Expect: 413 at once, no 100, connection closed.
  {
    RawConnection c(port_);
    c.send("POST /api/small HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\nContent-Length: 1025\r\nExpect: 100-continue\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
  // The body already sent is drained: the client sees the 413, not a reset.
  {
    RawConnection c(port_);
    c.send(request("POST", "/api/small", "", std::string(200000, 'x')));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
  // Chunked over the cap.
  {
    RawConnection c(port_);
    c.send("POST /api/small HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'a') +
           "\r\n1\r\nb\r\n0\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
  // Within the cap: 100 Continue, then the handler's answer.
  {
    RawConnection c(port_);
    c.send("POST /api/small HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\nContent-Length: 1024\r\nExpect: 100-continue\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 100);
    c.send(std::string(1024, 'z'));
    r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "1024");
  }
}

// The answer does not depend on the body's size: the gate, then routing, then the cap; the
// body is never read, so each answer comes with none of it sent.
TEST_F(HttpCoreTest, TheGateAndRoutingAnswerBeforeTheBodyCap) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  struct Case {
    std::string head;
    int status;
    std::string body;
  };
  const std::string tooLarge = R"({"error":413,"code":"payload_too_large",)"
                               R"("message":"Request body exceeds the limit of 1024 bytes"})";
  for (const Case& c : std::vector<Case>{
           {"POST /api/none HTTP/1.1\r\n" + host + "Content-Length: 3000000\r\n", 404,
            "{\"error\":404}"},
           {"POST /api/gated HTTP/1.1\r\n" + host + "Content-Length: 3000000\r\n", 503, "{}"},
           {"DELETE /api/small HTTP/1.1\r\n" + host + "Content-Length: 2000\r\n", 405,
            "{\"error\":405}"},
           {"POST /api/small HTTP/1.1\r\n" + host + "Content-Length: 1025\r\n", 413, tooLarge},
           {"POST /api/small HTTP/1.1\r\n" + host + "Content-Length: 99999999999\r\n", 413,
            tooLarge},
       }) {
    RawConnection connection(port_);
    connection.send(c.head + "\r\n");
    auto r = connection.read(3000);
    ASSERT_TRUE(r) << c.head;
    EXPECT_EQ(r->status, c.status) << c.head;
    EXPECT_EQ(r->body, c.body) << c.head;
    EXPECT_EQ(r->header("connection"), "close") << c.head;
  }
  // A chunked body found too large while it arrives: the same 413.
  RawConnection chunked(port_);
  chunked.send("POST /api/small HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n800\r\n" +
               std::string(2048, 'a') + "\r\n0\r\n\r\n");
  auto r = chunked.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, tooLarge);
}

// RFC 9112: an unknown transfer coding is 501, "chunked" not last 400, a bad chunk size 400
// (not a silent close), an obsolete line fold becomes a space; each refusal says what was
// wrong.
TEST_F(HttpCoreTest, TransferCodingsChunkSizesAndFoldedHeaders) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  struct Case {
    std::string bytes;
    int status;
    std::string bodyPart;
  };
  for (const Case& c : std::vector<Case>{
           {"POST /api/echo HTTP/1.1\r\n" + host +
                "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
            501, "not_implemented"},
           {"POST /api/echo HTTP/1.1\r\n" + host +
                "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
            501, "not_implemented"},
           {"POST /api/echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, gzip\r\n\r\n", 400,
            "\"error\":400"},
           {"POST /api/echo HTTP/1.1\r\n" + host +
                "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
            400, "invalid chunk size"},
           {"POST /api/echo HTTP/1.1\r\n" + host +
                "Transfer-Encoding: chunked\r\n\r\n3\r\nabcdef\r\n0\r\n\r\n",
            400, "\"code\":\"bad_request\""},
           {"POST /api/echo HTTP/1.1\r\n" + host +
                "Transfer-Encoding: CHUNKED\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
            200, "POST /api/echo  abc"},
           {"GET /api/header HTTP/1.1\r\n" + host + "X-Folded: a\r\n \tb\r\n\r\n", 200, "a b"},
           {"GET /api/../echo HTTP/1.1\r\n" + host + "\r\n", 400, "\"code\":\"bad_path\""},
           {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414, ""},
       }) {
    auto r = roundTrip(port_, c.bytes);
    ASSERT_TRUE(r) << c.bytes.substr(0, 70);
    EXPECT_EQ(r->status, c.status) << c.bytes.substr(0, 70) << r->body;
    EXPECT_NE(r->body.find(c.bodyPart), std::string::npos) << c.bytes.substr(0, 70) << r->body;
  }
}

TEST_F(HttpCoreTest, StaticFilesStayInTheirFolder) {
  struct Case {
    std::string target;
    int status;
    std::string body;
    std::string type;
  };
  for (const auto& c : std::vector<Case>{
           {"/client", 200, "<html>index</html>", "text/html; charset=utf-8"},
           {"/client/", 200, "<html>index</html>", "text/html; charset=utf-8"},
           {"/client/rigs/42/edit", 200, "<html>index</html>", "text/html; charset=utf-8"},
           {"/client/app.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
           {"/CLIENT/app.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
           {"/client/css/site.css", 200, "body{}", "text/css; charset=utf-8"},
           {"/client/inside.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
           {"/client/missing.js", 404, "", ""},
           {"/client/css", 200, "<html>index</html>", "text/html; charset=utf-8"},
           {"/CLIENT/deep", 404, "", ""},
           {"/client/out.txt", 404, "", ""},
           {"/client/../secret.txt", 400, "", ""},
           {"/client/%2e%2e/secret.txt", 400, "", ""},
           {"/client/..%2fsecret.txt", 400, "", ""},
           {"/client/..%5csecret.txt", 400, "", ""},
           {"/client/app.js%00.html", 400, "", ""},
           {"/client//etc/passwd", 400, "", ""},
       }) {
    auto r = roundTrip(port_, get(c.target, port_));
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_EQ(r->body, c.body) << c.target;
    if (!c.type.empty()) {
      EXPECT_EQ(r->header("content-type"), c.type) << c.target;
      EXPECT_EQ(r->header("x-content-type-options"), "nosniff");
    }
  }
  RawConnection head(port_);
  head.headOnly = true;
  head.send("HEAD /client/app.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
            "\r\n\r\n");
  auto r = head.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("content-length"), "14");
}

TEST_F(HttpCoreTest, ABlockedHandlerStallsNoStaticFile) {
  RawConnection slow(port_);
  slow.send(request("GET", "/api/block"));
  blocked_.get_future().wait();
  auto r = roundTrip(port_, get("/client/app.js", port_));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  release_.set_value();
  r = slow.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(HttpCoreTest, PostAndTimersRunOnTheHandlerThread) {
  std::promise<std::thread::id> postedOn, timerOn;
  core_->post([&] { postedOn.set_value(std::this_thread::get_id()); });
  std::atomic<bool> cancelledRan{false};
  auto cancelled =
      core_->timers().runAfter(std::chrono::milliseconds(1), [&] { cancelledRan = true; });
  core_->timers().cancel(cancelled);
  core_->timers().runAfter(std::chrono::milliseconds(5),
                           [&] { timerOn.set_value(std::this_thread::get_id()); });
  auto handlerThread = postedOn.get_future().get();
  EXPECT_EQ(timerOn.get_future().get(), handlerThread);
  EXPECT_NE(handlerThread, std::this_thread::get_id());
  EXPECT_FALSE(cancelledRan);
}

TEST(StaticFiles, SpaRuleAgreesWithTheClientRouteExpression) {
  std::regex re("^/client/(?!.*\\.[a-zA-Z0-9]+$).*$");
  const std::string alphabet = "a9./-_Z";
  std::mt19937 rng(7);
  for (int i = 0; i < 5000; ++i) {
    std::string rest;
    int n = static_cast<int>(rng() % 8);
    for (int k = 0; k < n; ++k) rest.push_back(alphabet[rng() % alphabet.size()]);
    EXPECT_EQ(StaticFiles::isSpaPath(rest), std::regex_match("/client/" + rest, re)) << rest;
  }
}

TEST_F(HttpCoreTest, ShutdownSignalRunsTheCallableOnItsOwnThread) {
  std::promise<std::thread::id> ranOn;
  std::atomic<int> calls{0};
  core_->onShutdownSignal([&] {
    if (calls++ == 0) ranOn.set_value(std::this_thread::get_id());
  });
  ::raise(SIGTERM);
  auto id = ranOn.get_future().get();
  EXPECT_NE(id, std::this_thread::get_id());
  ::raise(SIGINT);  // re-armed: the second signal arrives too
  for (int i = 0; i < 500 && calls < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(calls.load(), 2);
}

TEST(WorkerPool, RefusesWhenFull) {
  WorkerPool pool(1, 2);
  std::promise<void> gate;
  auto wait = gate.get_future().share();
  pool.submit([wait](const std::stop_token&) { wait.wait(); });
  // The first job may still be queued or already running: fill until refused.
  bool refused = false;
  for (int i = 0; i < 4 && !refused; ++i) {
    try {
      pool.submit([wait](const std::stop_token&) { wait.wait(); });
    } catch (const std::system_error& e) {
      refused = e.code() == std::errc::resource_unavailable_try_again;
    }
  }
  EXPECT_TRUE(refused);
  gate.set_value();
  pool.stop();
  EXPECT_THROW(pool.submit([](const std::stop_token&) {}), std::system_error);
}

TEST(Reply, FirstCallWinsAndSilenceDeliversNothing) {
  std::vector<std::optional<unsigned>> got;
  {
    Reply reply([&](std::optional<Response> r) {
      got.push_back(r ? std::optional<unsigned>(r->status) : std::nullopt);
    });
    Reply copy = reply;
    copy(Response(201));
    reply(Response(500));
    EXPECT_TRUE(reply.sent());
  }
  {
    Reply silent([&](std::optional<Response> r) { got.push_back(r ? r->status : 0u); });
  }
  EXPECT_EQ(got, (std::vector<std::optional<unsigned>>{201u, 0u}));
}

TEST(HttpCoreListen, FailureNamesTheAddress) {
  HttpCore first(ServerLimits{}, AccessPolicy{});
  first.listen("127.0.0.1", 0);
  HttpCore second(ServerLimits{}, AccessPolicy{});
  try {
    second.listen("127.0.0.1", first.localPort());
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot listen on 127.0.0.1:"), std::string::npos);
  }
}

}  // namespace
}  // namespace mx::http::core
