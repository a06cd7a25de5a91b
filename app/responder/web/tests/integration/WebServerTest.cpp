/*
 * Runs the real WebServer on loopback and speaks to it through plain sockets, so that raw,
 * malformed and unfinished requests can be sent too. A test builds a server with make, starts it
 * with startAndWait, and uses roundTrip to send one request and read until the server closes.
 * Handlers run on the listener's thread and leave what they saw in variables of the test, which
 * are read after the connection has ended. The tests cover the default routes, the reply format,
 * the spool files, the size limits, deadlines, and starting and stopping.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "CapturedLogLines.h"
#include "WaitUntil.h"
#include "WebServer.h"

using nimbrel::webui::AuthRequest;
using nimbrel::webui::AuthResponse;
using namespace std::chrono_literals;

namespace {

// Binding to port 0 makes the kernel choose a free port, and getsockname tells which. The socket
// is closed again so that the server can bind the number.
std::uint16_t unusedLoopbackPort() {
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

int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Limits each receive to 3 seconds, so a server that neither answers nor closes fails the test
  // instead of hanging it.
  timeval timeout{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    // A refused connection is a result of its own: one test uses it to show that a stopped server
    // no longer listens.
    return -1;
  }
  return fd;
}

void sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // The server may close while a request is still being sent, as it does with oversized ones.
    // Without MSG_NOSIGNAL the resulting SIGPIPE would end the whole test program.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // Not reported as a failure; the test judges by what it can read afterwards.
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Everything the server sends until it closes the connection.
std::string readToEnd(int fd) {
  std::string received;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Close, error and the receive timeout all end the loop, and what came before is returned.
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return received;
}

struct Reply {
  int status = 0;
  // A list instead of a map, because the tests check the order of the headers and that a repeated
  // one appears twice.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(const std::string& name) const {
    for (const auto& [key, value] : headers)
      if (key == name) return value;
    // Lets a missing header be told from an empty one in a failed comparison.
    return "<none>";
  }
};

Reply parseReply(const std::string& raw) {
  Reply reply;
  auto end = raw.find("\r\n\r\n");
  // A connection dropped without a reply thus shows as status 0.
  if (end == std::string::npos) return reply;
  std::string head = raw.substr(0, end);
  reply.body = raw.substr(end + 4);
  std::size_t lineEnd = head.find("\r\n");
  // "HTTP/1.1 " takes nine characters, so the three digits of the status start at index 9.
  reply.status = std::stoi(head.substr(9, 3));
  while (lineEnd != std::string::npos) {
    std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    // The last header line has no line end, since the head was cut before the blank line; the
    // length npos then takes everything that is left.
    std::string line = head.substr(start, lineEnd == std::string::npos ? lineEnd : lineEnd - start);
    auto colon = line.find(':');
    reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  return reply;
}

// Reading to the end is enough to find the end of the reply, because the server closes after a
// single request.
std::string roundTrip(std::uint16_t port, const std::string& request) {
  int fd = connectTo(port);
  if (fd < 0) return {};
  sendAll(fd, request);
  std::string raw = readToEnd(fd);
  ::close(fd);
  return raw;
}

std::string request(const std::string& method, const std::string& target,
                    const std::string& body = "", const std::string& extraHeaders = "") {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders;
  // The length is written after the extra headers. A test that compares the whole header list
  // relies on the order Host, extra headers, Content-Length.
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

std::size_t spoolFileCount() {
  // With the error code, a folder that cannot be read counts as empty instead of throwing.
  std::error_code ec;
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator(WebServer::spoolFolder(), ec);
       !ec && it != std::filesystem::directory_iterator(); ++it)
    ++count;
  return count;
}

// The values follow the order of the members: assets, raw configuration, devices, Tolvex pages.
// The two sets are exact opposites, so each switch is seen both on and off.
const WebServer::Options kWebUi{true, true, true, false};
const WebServer::Options kTolvex{false, false, false, true};

class WebServerTest : public ::testing::Test {
 protected:
  std::unique_ptr<WebServer> make(WebServer::Options options,
                                  WebServer::RequestHandler handler = {},
                                  WebServer::UploadHandler upload = {},
                                  WebServer::TextProvider configRaw = {},
                                  WebServer::TextProvider uploadInfo = {}) {
    // Each call stores a new port in the fixture. A test that runs two servers has to copy the
    // first port before it makes the second.
    port = unusedLoopbackPort();
    // The providers for the devices and the update tips are left empty here, which is why those
    // routes answer with an empty list and an empty page.
    return std::make_unique<WebServer>("127.0.0.1", port, std::move(configRaw),
                                       WebServer::TextProvider{}, std::move(upload),
                                       WebServer::TextProvider{}, std::move(uploadInfo),
                                       std::move(handler), options, "Test listener");
  }

  void startAndWait(WebServer& server) {
    // Counted before the start, so that the line of a server started earlier in the same test does
    // not end the wait.
    std::size_t before = log.linesWith("listening on").size();
    server.start();
    ASSERT_TRUE(mx::test::waitUntil([&] { return log.linesWith("listening on").size() > before; }));
  }

  // Outlives the servers, which are locals of the test bodies and may log until they are
  // destroyed.
  mx::test::CapturedLogLines log;
  std::uint16_t port = 0;
};

struct RouteCase {
  const char* name;
  bool tolvex;
  std::string request;
  int status;
  std::string contentType;
  std::string body;
};

TEST_F(WebServerTest, DefaultRoutesAnswerEachTargetAsTheSwitchesSay) {
  const std::string indexHtml = "text/html; charset=utf-8";
  // A route whose switch is off gives 404; a method other than GET that no handler takes gives
  // 405. Most routes match the target as sent, so a query makes "/api/config/raw" unknown, while
  // "/upload_info" is found with or without one. An upload with a query is no upload at all but an
  // ordinary POST, hence 405 and not the 404 of a missing upload handler.
  const std::vector<RouteCase> cases = {
      {"devices without provider", false, request("GET", "/api/devices"), 200,
       "application/json; charset=utf-8", "{\"devices\":[]}\n"},
      {"raw configuration", false, request("GET", "/api/config/raw"), 200,
       "application/json; charset=utf-8", "{\"a\": 1}\n"},
      {"raw configuration with a query is not the route", false,
       request("GET", "/api/config/raw?x=1"), 404, "text/plain", "Not Found\n"},
      {"other API path", false, request("GET", "/api/other"), 404, "text/plain", "Not Found\n"},
      {"client route falls back to the entry page", false, request("GET", "/devices/12"), 200,
       indexHtml, ""},
      {"missing file", false, request("GET", "/missing.png"), 404, "text/plain", "Not Found\n"},
      {"POST not taken by the handler", false, request("POST", "/api/devices", "{}"), 405,
       "text/plain", "Method Not Allowed\n"},
      {"unknown method", false, request("FROB", "/index.html"), 405, "text/plain",
       "Method Not Allowed\n"},
      {"upload page is off on the web UI", false, request("GET", "/upload_info"), 404, "text/plain",
       "Not Found\n"},
      {"GET of the upload route", true, request("GET", "/upload.cgi"), 405, "text/plain",
       "Method Not Allowed\n"},
      {"POST of the upload route with a query", true, request("POST", "/upload.cgi?a=1", "x"), 405,
       "text/plain", "Method Not Allowed\n"},
      {"upload route without handler", true, request("POST", "/upload.cgi", "x"), 404, "text/plain",
       "Not Found\n"},
      {"upload status with a query", true, request("GET", "/upload_info?id=3"), 200, indexHtml, ""},
      {"update tips with a query", true, request("GET", "/updatetips.html?x"), 404, "text/plain",
       "Not Found\n"},
      {"update tips", true, request("GET", "/updatetips.html"), 200, indexHtml, ""},
      {"no assets on the device-family listener", true, request("GET", "/index.html"), 404,
       "text/plain", "Not Found\n"},
      {"no devices route on the device-family listener", true, request("GET", "/api/devices"), 404,
       "text/plain", "Not Found\n"},
  };
  std::vector<std::string> methodsSeen;
  // Declines each request, so that the default routes have to answer, and notes the method it was
  // shown.
  auto handler = [&](const AuthRequest& r) -> std::optional<AuthResponse> {
    methodsSeen.push_back(r.method);
    return std::nullopt;
  };
  auto webUi = make(kWebUi, handler, {}, [] { return std::string("{\"a\": 1}\n"); });
  // Copied now, since the next make overwrites it.
  auto webUiPort = port;
  startAndWait(*webUi);
  auto tolvex = make(kTolvex, handler);
  auto tolvexPort = port;
  startAndWait(*tolvex);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = parseReply(roundTrip(c.tolvex ? tolvexPort : webUiPort, c.request));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("Content-Type"), c.contentType);
    // The web UI's entry page comes from the built assets, so only its HTML tag is looked for. The
    // Tolvex pages come from empty providers and must be exactly empty.
    if (c.status == 200 && c.contentType == indexHtml && !c.tolvex) {
      EXPECT_NE(reply.body.find("<html"), std::string::npos);
    } else {
      EXPECT_EQ(reply.body, c.body);
    }
  }
  // The invented method FROB reaches the handler once, under this placeholder and not under its
  // own name.
  EXPECT_EQ(std::count(methodsSeen.begin(), methodsSeen.end(), "<unknown>"), 1);
  EXPECT_EQ(spoolFileCount(), 0u);
}

TEST_F(WebServerTest, EveryReplyCarriesTheFixedHeadersThenTheHandlersAndCloses) {
  auto server = make(kWebUi, [](const AuthRequest& r) -> std::optional<AuthResponse> {
    if (r.path != "/api/extra") return std::nullopt;
    return AuthResponse{201, "{\"ok\":true}", "application/json", {{"X-One", "1"}, {"X-One", "2"}}};
  });
  startAndWait(*server);

  Reply reply = parseReply(roundTrip(port, request("GET", "/api/extra")));
  ASSERT_EQ(reply.status, 201);
  // The comparison covers the order as well: the fixed headers first, then those of the handler
  // with both X-One values kept. The body is 11 bytes long.
  std::vector<std::pair<std::string, std::string>> expected = {{"Server", "Tamsel"},
                                                               {"Content-Type", "application/json"},
                                                               {"Cache-Control", "no-store"},
                                                               {"Content-Length", "11"},
                                                               {"X-One", "1"},
                                                               {"X-One", "2"}};
  EXPECT_EQ(reply.headers, expected);
  EXPECT_EQ(reply.body, "{\"ok\":true}");

  // HEAD is refused, with the header lines but no body after them.
  std::string raw = roundTrip(port, request("HEAD", "/index.html"));
  Reply head = parseReply(raw);
  EXPECT_EQ(head.status, 405);
  // The length of "Method Not Allowed" with its line end: the header states the size of the body
  // that is left out.
  EXPECT_EQ(head.header("Content-Length"), "19");
  EXPECT_EQ(head.header("Server"), "Tamsel");
  EXPECT_EQ(head.body, "");
}

TEST_F(WebServerTest, HandlerSeesTheRequestAsSentAndItsBody) {
  AuthRequest seen;
  auto server = make(kWebUi, [&](const AuthRequest& r) -> std::optional<AuthResponse> {
    seen = r;
    return AuthResponse{200, "done", "text/plain", {}};
  });
  startAndWait(*server);

  std::string body(5000, 'b');
  // A zero as the first byte shows that the body is carried by its length; treated as a C string
  // it would arrive empty.
  body[0] = '\0';
  Reply reply = parseReply(roundTrip(
      port, request("PUT", "/api/x%20y?q=1", body, "Content-Type: application/json\r\n")));
  EXPECT_EQ(reply.body, "done");
  EXPECT_EQ(seen.method, "PUT");
  // The target is passed on undecoded and with its query, so a handler has to split and decode it
  // itself.
  EXPECT_EQ(seen.path, "/api/x%20y?q=1");
  EXPECT_EQ(seen.contentType, "application/json");
  EXPECT_EQ(seen.body, body);
  EXPECT_EQ(seen.remoteAddress, "127.0.0.1");
  // In the order they were sent, with names and values unchanged.
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", "127.0.0.1"}, {"Content-Type", "application/json"}, {"Content-Length", "5000"}};
  EXPECT_EQ(seen.headers, headers);

  // A chunked body arrives whole too.
  roundTrip(port,
            "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
            "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  // The chunks of 3 and 2 bytes are joined and their size lines removed. Without a Content-Type
  // header the field is empty.
  EXPECT_EQ(seen.body, "abcde");
  EXPECT_EQ(seen.contentType, "");
}

TEST_F(WebServerTest, UploadRouteHandsOverTheSpoolFileAndRemovesItAfterwards) {
  std::string spooled, path, type, remote;
  std::filesystem::perms perms{};
  bool handlerAsked = false;
  auto server = make(
      kTolvex,
      [&](const AuthRequest&) -> std::optional<AuthResponse> {
        handlerAsked = true;
        return std::nullopt;
      },
      [&](const std::string& contentType, const std::string& spoolPath, const std::string& from) {
        type = contentType;
        path = spoolPath;
        remote = from;
        std::ifstream in(spoolPath, std::ios::binary);
        // Read inside the handler, because the spool file exists only for the duration of this
        // call.
        spooled.assign(std::istreambuf_iterator<char>(in), {});
        perms = std::filesystem::status(spoolPath).permissions();
        return AuthResponse{200, "ok", "text/plain", {}};
      });
  startAndWait(*server);

  // Two MiB and 7 bytes are over kBodyLimit but far below kUploadBodyLimit, so the larger limit
  // must apply to this route.
  std::string body(2 * 1024 * 1024 + 7, 'u');  // larger than the other routes may take
  Reply reply = parseReply(
      roundTrip(port, request("POST", "/upload.cgi", body, "Content-Type: multipart/x\r\n")));
  EXPECT_EQ(reply.status, 200);
  // The upload route goes straight to the upload handler; the general handler is not asked first.
  EXPECT_FALSE(handlerAsked);
  EXPECT_EQ(spooled.size(), body.size());
  EXPECT_EQ(type, "multipart/x");
  EXPECT_EQ(remote, "127.0.0.1");
  EXPECT_EQ(std::filesystem::path(path).parent_path(), WebServer::spoolFolder());
  // The body may hold a private image, so only the owner can read or write the file, and only the
  // owner can enter the folder.
  EXPECT_EQ(perms, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Checked as soon as the reply has ended, so the server has to remove the file before it closes
  // the connection.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::status(WebServer::spoolFolder()).permissions(),
            std::filesystem::perms::owner_all);
}

TEST_F(WebServerTest, OversizedRequestsAreDroppedWithoutReplyOrSpoolFile) {
  int handled = 0;
  auto server = make(kTolvex, [&](const AuthRequest&) -> std::optional<AuthResponse> {
    ++handled;
    return AuthResponse{200, "ok", "text/plain", {}};
  });
  startAndWait(*server);

  // Nine KiB in one header line is more than the 8,192 bytes of kHeaderLimit.
  const std::string bigHeader = "X-Fill: " + std::string(9 * 1024, 'h') + "\r\n";
  // The chunk size is hexadecimal: 100001 is 1,048,577, one byte over 1 MiB. No length is
  // declared, so the limit has to be applied to what arrives.
  const std::string chunkedTooLong =
      "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" +
      std::string(0x100001, 'c') + "\r\n0\r\n\r\n";
  // The declared lengths are one byte over their limits, 1,048,577 and 1,610,612,737, while only
  // two bytes are sent. The refusal must therefore come from the header alone, without waiting for
  // the body.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"9 KiB header", request("GET", "/a", "", bigHeader)},
      {"declared body over 1 MiB",
       "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 1048577\r\n\r\nxx"},
      {"chunked body over 1 MiB", chunkedTooLong},
      {"declared upload over 1.5 GiB",
       "POST /upload.cgi HTTP/1.1\r\nHost: h\r\nContent-Length: 1610612737\r\n\r\nxx"},
      {"malformed request line", "GARBAGE\r\n\r\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(roundTrip(port, text), "");
    EXPECT_EQ(spoolFileCount(), 0u);
  }
  // None of these requests may reach the handler, not even the one whose size shows only while its
  // body arrives.
  EXPECT_EQ(handled, 0);
  // Exactly 1 MiB is still taken.
  Reply reply = parseReply(roundTrip(port, request("POST", "/a", std::string(1024 * 1024, 'x'))));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(handled, 1);
}

TEST_F(WebServerTest, ThrowingHandlerGetsA500AndTheListenerGoesOn) {
  auto server = make(kWebUi, [](const AuthRequest& r) -> std::optional<AuthResponse> {
    if (r.path == "/boom") throw std::runtime_error("handler broke");
    return std::nullopt;
  });
  startAndWait(*server);
  EXPECT_EQ(parseReply(roundTrip(port, request("GET", "/boom"))).status, 500);
  // The same server answers the next request, so the exception did not end its thread.
  EXPECT_EQ(parseReply(roundTrip(port, request("GET", "/api/devices"))).status, 200);
  EXPECT_FALSE(log.linesWith("handler broke").empty());
}

TEST_F(WebServerTest, SilentPeerNeitherHoldsTheListenerPastItsDeadlineNorBlocksStop) {
  auto server = make(kWebUi);
  // Set before the start, as the server requires, and short enough that the close comes well
  // within the client's 3-second receive timeout.
  server->setIoDeadline(200ms);
  startAndWait(*server);

  int silent = connectTo(port);
  ASSERT_GE(silent, 0);
  // The deadline closes the silent connection; the next peer is served.
  EXPECT_EQ(readToEnd(silent), "");
  ::close(silent);
  // One connection is served at a time, so this request could not be answered while the silent
  // peer was still held.
  EXPECT_EQ(parseReply(roundTrip(port, request("GET", "/api/devices"))).status, 200);

  // With the long default deadline, stop still returns at once.
  auto patient = make(kWebUi);
  // The port in the fixture now belongs to this second server; the first one keeps running on its
  // own.
  startAndWait(*patient);
  silent = connectTo(port);
  ASSERT_GE(silent, 0);
  std::this_thread::sleep_for(50ms);  // let the listener take the connection
  auto before = std::chrono::steady_clock::now();
  patient->stop();
  // Far below the default deadline of 10 seconds, so a stop that merely waited for the deadline
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(readToEnd(silent), "");
  ::close(silent);

  // A stop right after the connect may meet the accept still unhandled on the listener's
  // thread; it must not serve that connection.
  for (int round = 0; round < 20; ++round) {
    // Whether the stop meets the accept is a matter of timing, so it is tried 20 times, each with
    // a new server and with no pause after the connect.
    SCOPED_TRACE(round);
    auto quick = make(kWebUi);
    startAndWait(*quick);
    silent = connectTo(port);
    ASSERT_GE(silent, 0);
    before = std::chrono::steady_clock::now();
    quick->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    ::close(silent);
  }
}

// Covers the calls that come too often, too early or after a failure: a server destroyed without a
// start, a second start, a second stop, and both on a listener whose thread has already ended.
TEST_F(WebServerTest, StartAndStopAreIdempotent) {
  { auto neverStarted = make(kWebUi); }

  auto server = make(kWebUi);
  startAndWait(*server);
  server->start();
  // Gives a wrongly started second listener time to write its line before the lines are counted.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log.linesWith("listening on").size(), 1u);
  EXPECT_FALSE(
      log.linesWith("Test listener listening on http://127.0.0.1:" + std::to_string(port)).empty());
  server->stop();
  server->stop();
  // After the stop nobody listens on the port any more, so the connection is refused.
  EXPECT_LT(connectTo(port), 0);

  // A listener that cannot come up ends its thread; stop still joins it.
  WebServer broken("not-an-address", port, {}, {}, {}, {}, {}, {}, kWebUi, "Broken");
  broken.start();
  // Waits until the thread has given up, so that the next start meets a thread that has ended but
  // was not joined.
  ASSERT_TRUE(mx::test::waitUntil([&] { return !log.linesWith("Web server stopped: ").empty(); }));
  // Must not put a new thread into the old object: assigning to a std::thread that is still
  // joinable terminates the program.
  broken.start();
  broken.stop();
}

}  // namespace
