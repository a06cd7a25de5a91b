/*
 * Drives multipart uploads from AsyncTolvexHttpClient and SyncHttpClientImpl against loopback
 * peers and checks the bytes received, the progress reports, the result and the log. A test builds
 * its parts, starts an upload and lets the result callback fill an UploadOutcome, then asserts on
 * that and on what the peer recorded. With the asynchronous client the tests wait for the callback
 * through pumpUntil; the synchronous one has called it by the time the upload call returns. The
 * later tests cut an upload short by cancel, destruction or hang-up and check how it ends.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "AsyncTolvexHttpClient.h"
#include "CapturedLogLines.h"
#include "LoopbackHttpPeer.h"
#include "SyncHttpClientImpl.h"

namespace {

using testpeer::LoopbackHttpPeer;
using testpeer::pumpUntil;
using tolvex::HttpResult;
using Connection = LoopbackHttpPeer::Connection;
using Part = tolvex::IHttpClient::MultipartPart;

class UploadTempFile {
 public:
  UploadTempFile() {
    // mkstemp replaces the X characters in place, so this must be a writable array, and path can
    // be taken from it only after the call. The descriptor is closed at once so that isOpen later
    // finds only a descriptor opened by the code under test.
    char pattern[] = "/tmp/marlix-upload-XXXXXX";
    ::close(mkstemp(pattern));
    path = pattern;
  }
  ~UploadTempFile() { std::filesystem::remove(path); }
  std::string fillRandom(size_t size) {
    // The fixed seed yields the same bytes on every run, so a failure can be reproduced.
    std::mt19937 random(1234);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before an upload can read it.
    std::ofstream(path, std::ios::binary) << bytes;
    return bytes;
  }
  // Whether this process still holds the file open.
  bool isOpen() const {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      // A descriptor may be closed between being listed and being read. The error_code overload
      // then returns an empty path, which matches nothing, instead of throwing.
      std::error_code error;
      if (std::filesystem::read_symlink(entry.path(), error) == path) return true;
    }
    return false;
  }
  std::filesystem::path path;
};

struct ReceivedPart {
  std::string headers;
  std::string content;
};

// Splits a multipart/form-data body at its boundary, as a receiving server would.
std::vector<ReceivedPart> splitMultipart(const std::string& body, const std::string& boundary) {
  std::vector<ReceivedPart> parts;
  // With boundary B the first part opens with "--B" and a line break, while every later delimiter
  // also owns the line break before it, which is therefore not part of the content. A form without
  // parts is only "--B--" and a line break; it fails the prefix test below and gives an empty
  // list.
  const std::string first = "--" + boundary + "\r\n";
  const std::string between = "\r\n--" + boundary;
  if (body.rfind(first, 0) != 0) return parts;
  size_t at = first.size();
  for (;;) {
    size_t headerEnd = body.find("\r\n\r\n", at);
    // Searching from the blank line keeps the delimiter behind the headers. If there is no blank
    // line, this search starts at npos and fails too, and the parts found so far are returned.
    // Empty content works as well: the delimiter then sits at headerEnd + 4 and the content length
    // is 0.
    size_t end = body.find(between, headerEnd);
    if (headerEnd == std::string::npos || end == std::string::npos) return parts;
    parts.push_back(
        {body.substr(at, headerEnd - at), body.substr(headerEnd + 4, end - headerEnd - 4)});
    // Now just behind the boundary: "--" and a line break here close the form, otherwise the two
    // bytes skipped below are the line break before the next part's headers.
    at = end + between.size();
    if (body.compare(at, 4, "--\r\n") == 0) return parts;
    at += 2;
  }
}

// Returns everything after the prefix as it stands, or an empty string when the request has
// another content type.
std::string boundaryOf(const testpeer::ReceivedRequest& request) {
  std::string type = request.header("Content-Type");
  const std::string prefix = "multipart/form-data; boundary=";
  return type.rfind(prefix, 0) == 0 ? type.substr(prefix.size()) : "";
}

struct Progress {
  std::vector<std::pair<uint64_t, uint64_t>> reports;
  // The callback captures this, so the Progress object must stay where it is for as long as an
  // upload may still report to it.
  tolvex::IHttpClient::ProgressCallback callback() {
    return [this](uint64_t current, uint64_t total) { reports.emplace_back(current, total); };
  }
};

struct UploadOutcome {
  // No test here expects Timeout, so a callback that never ran cannot pass for an expected result.
  HttpResult result = HttpResult::Timeout;
  std::string body;
  // Callbacks that store outcome.calls + 1 read the old count before the assignment replaces it,
  // so a second delivery would show as 2.
  int calls = 0;
  size_t progressSeen = 0;  // progress reports that came before the result
};

TEST(SyncHttpClientImplUploadTest, StreamedUploadArrivesByteExactWithItsLength) {
  LoopbackHttpPeer peer(testpeer::answerByPath);
  UploadTempFile file;
  // 3149827 bytes, which is 48 times 64 KiB plus 4099, so the content cannot consist of full 64
  // KiB pieces alone.
  const std::string image = file.fillRandom(3 * 1024 * 1024 + 4099);
  AsyncTolvexHttpClient client(2);
  Progress progress;
  UploadOutcome outcome;
  std::vector<Part> parts;
  parts.emplace_back("firmware", "image.bin", "application/octet-stream", file.path);
  parts.emplace_back("note", "", "", std::vector<uint8_t>{'v', '1', '.', '2'});
  client.uploadMultipart(
      peer.url("/upload"), parts, progress.callback(),
      [&](HttpResult result, const std::string& body) {
        outcome = {result, body, outcome.calls + 1, progress.reports.size()};
      },
      "upload-1");
  parts.clear();  // the request owns its copies
  ASSERT_TRUE(pumpUntil(client, [&] { return outcome.calls == 1; }));
  EXPECT_EQ(outcome.result, HttpResult::Success);
  EXPECT_EQ(outcome.body, "reply-200");

  ASSERT_EQ(peer.requests().size(), 1u);
  const auto request = peer.requests().front();
  const std::string body = request.body();
  EXPECT_EQ(request.requestLine(), "POST /upload HTTP/1.1");
  // A matching length together with no Transfer-Encoding shows that the body size was known before
  // sending and that the body was not chunked.
  EXPECT_EQ(request.header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(request.header("Transfer-Encoding"), "");
  const std::string boundary = boundaryOf(request);
  EXPECT_EQ(boundary.rfind("MarlixTolvexBoundary", 0), 0u) << boundary;

  auto received = splitMultipart(body, boundary);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].headers,
            "Content-Disposition: form-data; name=\"firmware\"; filename=\"image.bin\"\r\n"
            "Content-Type: application/octet-stream");
  EXPECT_EQ(received[0].content.size(), image.size());
  // Comparing digests keeps a failure message to two short strings instead of megabytes of binary
  // data.
  EXPECT_EQ(testpeer::sha256Hex(received[0].content), testpeer::sha256Hex(image));
  // The note was given neither a file name nor a content type, and here neither appears. The
  // purely in-memory form in the next test gets text/plain instead.
  EXPECT_EQ(received[1].headers, "Content-Disposition: form-data; name=\"note\"");
  EXPECT_EQ(received[1].content, "v1.2");
  // The 8 bytes besides the boundary are the line break and two dashes before it and the two
  // dashes and line break after it.
  EXPECT_EQ(body.substr(body.size() - boundary.size() - 8), "\r\n--" + boundary + "--\r\n");

  // Progress counts the body in pieces of at most 64 KiB, then the payload once more.
  const auto& reports = progress.reports;
  // 3149827 / 65536 is 48 in integer division, so at least 49 reports are required.
  ASSERT_GT(reports.size(), image.size() / 65536);
  // The count taken inside the result callback equals the final count, so no progress report came
  // after the result.
  EXPECT_EQ(outcome.progressSeen, reports.size());
  // The last report is left out because its total is the payload, not the body size.
  for (size_t i = 0; i + 1 < reports.size(); ++i) {
    EXPECT_EQ(reports[i].second, body.size());
    if (i > 0) {
      EXPECT_LE(reports[i].first - reports[i - 1].first, 65536u);
    }
  }
  EXPECT_EQ(reports[reports.size() - 2].first, body.size());
  // Contents of both parts without headers or delimiters: 3149827 + 4 = 3149831.
  const uint64_t payload = image.size() + 4;
  EXPECT_EQ(reports.back(), std::make_pair(payload, payload));
  EXPECT_FALSE(file.isOpen());
}

TEST(SyncHttpClientImplUploadTest, InMemoryFormsCarryTheirDefaultContentTypes) {
  mx::test::CapturedLogLines log;
  LoopbackHttpPeer peer(testpeer::answerByPath);
  SyncHttpClientImpl client;

  Progress progress;
  UploadOutcome outcome;
  auto intoOutcome = [&](HttpResult result, const std::string& body) {
    outcome = {result, body, outcome.calls + 1, progress.reports.size()};
  };
  client.uploadFile(peer.url("/upload"), "file", "fw.bin", std::vector<uint8_t>(1000, 0x7E),
                    progress.callback(), intoOutcome, "");
  EXPECT_EQ(outcome.result, HttpResult::Success);
  ASSERT_GE(progress.reports.size(), 2u);
  EXPECT_EQ(progress.reports.back(), std::make_pair(uint64_t{1000}, uint64_t{1000}));
  // The first total covers the whole body with its part headers and delimiters, so it exceeds the
  // 1000 content bytes that the final report gives.
  EXPECT_GT(progress.reports.front().second, 1000u);

  client.uploadMultipart(peer.url("/upload"), {}, nullptr, intoOutcome, "");
  client.uploadMultipart(peer.url("/upload"),
                         {{"type", "", "", std::vector<uint8_t>{'w', 'e', 'b'}}}, nullptr,
                         intoOutcome, "");
  EXPECT_EQ(outcome.calls, 3);
  EXPECT_EQ(outcome.result, HttpResult::Success);

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  auto file = splitMultipart(requests[0].body(), boundaryOf(requests[0]));
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].headers,
            "Content-Disposition: form-data; name=\"file\"; filename=\"fw.bin\"\r\n"
            "Content-Type: application/octet-stream");
  EXPECT_EQ(file[0].content, std::string(1000, 0x7E));

  // splitMultipart returns an empty list for this body just as it would for a malformed one, so
  // the closing delimiter is compared directly.
  EXPECT_EQ(requests[1].body(), "--" + boundaryOf(requests[1]) + "--\r\n");
  auto field = splitMultipart(requests[2].body(), boundaryOf(requests[2]));
  ASSERT_EQ(field.size(), 1u);
  EXPECT_EQ(field[0].headers,
            "Content-Disposition: form-data; name=\"type\"\r\nContent-Type: text/plain");
  EXPECT_EQ(field[0].content, "web");

  auto announced = log.linesWith("\"message\":\"Tolvex HTTP upload\"");
  ASSERT_EQ(announced.size(), 3u);
  EXPECT_NE(announced[0].find("\"file\":\"fw.bin\",\"bytes\":\"1000\""), std::string::npos)
      << announced[0];
  // The logged byte count is the payload without framing, hence 0 here although a closing
  // delimiter was sent.
  EXPECT_NE(announced[1].find("\"parts\":\"0\",\"bytes\":\"0\""), std::string::npos)
      << announced[1];
}

TEST(SyncHttpClientImplUploadTest, AMissingFileFailsBeforeAnyConnection) {
  mx::test::CapturedLogLines log;
  LoopbackHttpPeer peer(testpeer::answerByPath);
  SyncHttpClientImpl client;
  UploadOutcome outcome;
  std::vector<Part> parts;
  parts.emplace_back("firmware", "image.bin", "", std::filesystem::path("/nonexistent/fw.bin"));
  parts.emplace_back("note", "", "", std::vector<uint8_t>{'x'});
  client.uploadMultipart(
      peer.url("/upload"), parts, nullptr,
      [&](HttpResult result, const std::string& body) {
        outcome = {result, body, 1, 0};
      },
      "");
  EXPECT_EQ(outcome.result, HttpResult::DeviceError);
  EXPECT_EQ(outcome.body, "");
  // The file is examined before the network is touched, so the valid second part does not cause a
  // partial request either.
  EXPECT_EQ(peer.connectionCount(), 0u);

  auto stat = log.linesWith("Tolvex HTTP multipart failed to stat file part '/nonexistent/fw.bin'");
  EXPECT_EQ(stat.size(), 1u);
  EXPECT_EQ(log.linesWith("failed to prepare known-length file upload").size(), 1u);
  // The failure belongs to preparing the body, so the line for a failed transfer, which the
  // cancelled connect at the end of these tests does expect, must be absent.
  EXPECT_EQ(log.linesWith("Tolvex HTTP upload failed").size(), 0u);
  EXPECT_EQ(log.linesWith("path='/nonexistent/fw.bin' size=0").size(), 1u);
  EXPECT_EQ(log.linesWith("completed without response").size(), 1u);
}

// A peer that takes the request head and then reads nothing more holds the upload mid-body.
class StalledUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    // Extends the empty file with zero bytes to 48 MiB, meant to be far more than the socket
    // buffers take in while the peer is not reading, so the upload cannot run to its end.
    std::filesystem::resize_file(file.path, 48u * 1024u * 1024u);
    client = std::make_unique<AsyncTolvexHttpClient>(1);
    client->setTimeout(60000);
    std::vector<Part> parts;
    parts.emplace_back("firmware", "image.bin", "", file.path);
    client->uploadMultipart(
        peer.url("/upload"), parts, progress.callback(),
        [this](HttpResult result, const std::string& body) {
          outcome = {result, body, outcome.calls + 1, 0};
        },
        "");
    // The first report proves that the body has been started, so the tests act on an upload in
    // progress. If this fails, the test body is not run.
    ASSERT_TRUE(pumpUntil(*client, [&] { return !progress.reports.empty(); }));
  }

  LoopbackHttpPeer peer{[](Connection& connection) {
    if (connection.readHead()) connection.stall();
  }};
  UploadTempFile file;
  std::unique_ptr<AsyncTolvexHttpClient> client;
  Progress progress;
  UploadOutcome outcome;
};

TEST_F(StalledUpload, CancelEndsItUnreachableAndClosesItsFile) {
  // The peer still holds the connection open and the 60 s limit is far off, so the cancel is what
  // ends the upload.
  client->cancel();
  ASSERT_TRUE(pumpUntil(*client, [&] { return outcome.calls == 1; }));
  EXPECT_EQ(outcome.result, HttpResult::Unreachable);
  EXPECT_EQ(outcome.body, "");
  EXPECT_FALSE(file.isOpen());
}

TEST_F(StalledUpload, DestroyingTheClientStopsItWithoutAnyCallback) {
  auto start = std::chrono::steady_clock::now();
  // Runs the client's destructor with the upload still blocked. It has to end the upload itself,
  // and the file must be closed by the time it returns.
  client.reset();
  // Stopped by the cancel, not by the 60 s time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(outcome.calls, 0);
  EXPECT_FALSE(file.isOpen());
}

// The library writes without MSG_NOSIGNAL; a peer that hangs up mid-body must not end us.
TEST(SyncHttpClientImplUploadTest, APeerHangingUpMidBodyIsUnreachable) {
  LoopbackHttpPeer peer([](Connection& connection) {
    if (connection.readHead()) connection.close();
  });
  UploadTempFile file;
  // Large enough that the client is still writing when the peer closes after the head. Writing to
  // a closed connection raises SIGPIPE, whose default action ends the process.
  std::filesystem::resize_file(file.path, 32u * 1024u * 1024u);
  SyncHttpClientImpl client;
  client.setTimeout(5000);
  UploadOutcome outcome;
  client.uploadMultipart(
      peer.url("/upload"), {{"firmware", "image.bin", "", file.path}}, nullptr,
      [&](HttpResult result, const std::string& body) {
        outcome = {result, body, 1, 0};
      },
      "");
  // Unreachable rather than Timeout: the hang-up itself is noticed, not the 5 s limit running out.
  EXPECT_EQ(outcome.result, HttpResult::Unreachable);
  EXPECT_FALSE(file.isOpen());
}

// A cancel from the uploading thread itself (between two pieces) stops the body.
TEST(SyncHttpClientImplUploadTest, CancelBetweenPiecesStopsTheBody) {
  LoopbackHttpPeer peer(testpeer::answerByPath);
  UploadTempFile file;
  file.fillRandom(1024 * 1024);
  SyncHttpClientImpl client;
  UploadOutcome outcome;
  size_t reports = 0;
  client.uploadMultipart(
      peer.url("/upload"), {{"firmware", "image.bin", "", file.path}},
      [&](uint64_t, uint64_t) {
        // Runs inside the upload call, so a cancel that waited for the upload to finish would
        // never return. At 64 KiB or less per piece, 1 MiB needs at least 16 pieces, so the second
        // report comes well before the end.
        if (++reports == 2) client.cancel();
      },
      [&](HttpResult result, const std::string& body) {
        outcome = {result, body, 1, 0};
      },
      "");
  EXPECT_EQ(outcome.result, HttpResult::Unreachable);
  // Neither another piece nor the closing payload report may follow the cancel.
  EXPECT_EQ(reports, 2u);
  EXPECT_TRUE(peer.requests().empty());
}

// A listener whose accept queue is full and never drained: the kernel drops further SYNs, so a
// connection attempt stays in SYN_SENT until its own time limit, like a node too busy to
// take a connection.
class NeverAcceptingPeer {
 public:
  NeverAcceptingPeer() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fillerFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The order matters and the chain stops at the first failure. Binding to port 0 lets the
    // kernel choose a port, getsockname writes it back into address, and only then can the filler
    // connect to it. The kernel completes that handshake without an accept, so the filler occupies
    // the queue, which a backlog of 0 keeps as short as possible.
    ready = listenFd >= 0 && fillerFd >= 0 &&
            ::bind(listenFd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
            ::listen(listenFd, 0) == 0 &&
            ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
            ::connect(fillerFd, reinterpret_cast<sockaddr*>(&address), size) == 0;
    boundPort = ntohs(address.sin_port);
  }
  ~NeverAcceptingPeer() {
    // Each descriptor is checked on its own because setup may have failed after opening just one
    // of them.
    if (fillerFd >= 0) ::close(fillerFd);
    if (listenFd >= 0) ::close(listenFd);
  }
  bool isReady() const { return ready; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(boundPort) + path;
  }
  // Whether a connection attempt to the listener waits for its handshake (/proc/net/tcp state
  // 02, SYN_SENT, with the listener's port as the remote port).
  bool waitForPendingConnect(std::chrono::milliseconds limit) const {
    char remote[8];
    // The table shows ports as four upper-case hex digits, so port 8080 becomes ":1F90". With the
    // terminator that takes 6 of the 8 bytes.
    std::snprintf(remote, sizeof remote, ":%04X", unsigned{boundPort});
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Opened anew on each pass, so every pass reads the current state of the table.
      std::ifstream table("/proc/net/tcp");
      std::string line;
      std::getline(table, line);  // column titles
      while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remoteAddress, state;
        fields >> slot >> local >> remoteAddress >> state;
        // The filler socket has the same remote port, but it is established (state 01), so the
        // state check keeps it from being taken for the client's attempt.
        if (state == "02" && remoteAddress.ends_with(remote)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  int listenFd = -1;
  int fillerFd = -1;
  uint16_t boundPort = 0;
  bool ready = false;
};

// The library holds its socket lock while it connects; a cancel must not wait for that.
TEST(SyncHttpClientImplUploadTest, CancelDuringConnectReturnsAtOnceAndEndsTheUpload) {
  mx::test::CapturedLogLines log;
  NeverAcceptingPeer peer;
  // Queue behaviour depends on the kernel, so a setup that cannot be produced skips the test
  // rather than failing it.
  if (!peer.isReady()) GTEST_SKIP() << "cannot set up a loopback listener with a full queue";
  AsyncTolvexHttpClient client(1);
  client.setTimeout(30000);
  UploadOutcome outcome;
  client.uploadFile(
      peer.url("/upload"), "file", "fw.bin", std::vector<uint8_t>(100, 1), nullptr,
      [&](HttpResult result, const std::string& body) {
        outcome = {result, body, outcome.calls + 1, 0};
      },
      "");
  if (!peer.waitForPendingConnect(std::chrono::seconds(10))) {
    // Ends the upload, in whatever state it is, before the skip leaves the test and destroys the
    // client.
    client.cancel();
    GTEST_SKIP() << "the kernel completed or refused the connection instead of queueing it";
  }

  auto start = std::chrono::steady_clock::now();
  client.cancel();
  // Generous bound, far below the 30 s connection time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The 15 s wait is shorter than the 30 s limit set above, so a result arriving in time comes
  // from the cancel and not from the connection attempt expiring.
  ASSERT_TRUE(pumpUntil(
      client, [&] { return outcome.calls == 1; }, std::chrono::seconds(15)));
  EXPECT_EQ(outcome.result, HttpResult::Unreachable);
  EXPECT_EQ(outcome.body, "");
  EXPECT_EQ(log.linesWith("Tolvex HTTP upload failed").size(), 1u);
}

}  // namespace
