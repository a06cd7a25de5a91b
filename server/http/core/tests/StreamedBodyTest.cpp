// Streamed request bodies through a running core: raw spools, multipart forms with per-part
// decisions, limits, early answers and broken-off uploads.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "HttpCore.h"
#include "RawHttpClient.h"

namespace mx::http::core {
namespace {

namespace fs = std::filesystem;
using test::RawConnection;
using test::roundTrip;

// Open and read failures go unchecked, so a path with no file behind it reads as an empty string.
// The "nowhere" case relies on this when its report ends in "failed:".
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const char* kindName(PartDecision::Kind kind) {
  switch (kind) {
    case PartDecision::Ignore:
      return "ignore";
    case PartDecision::Refuse:
      return "refuse";
    case PartDecision::Spool:
      return "spool";
    case PartDecision::KeepText:
      return "text";
  }
  return "?";
}

// One line per part: field, kind, bytes, flags, and the content that was kept or written.
std::string describe(const UploadResult& upload) {
  std::string out = upload.reader == UploadResult::Reader::Ok             ? "ok"
                    : upload.reader == UploadResult::Reader::NotMultipart ? "not-multipart"
                                                                          : "malformed";
  for (const auto& p : upload.parts) {
    out += "|" + p.header.fieldName + ":" + kindName(p.kind) + ":" + std::to_string(p.bytes);
    if (p.tooLarge) out += ":large";
    if (p.writeFailed) out += ":failed";
    if (p.kind == PartDecision::KeepText) out += ":" + p.text;
    // The colon is added for a part that has a file path, even if the file is empty or absent. An
    // empty raw body therefore reads "spool:0:", while an oversized one, whose file was dropped,
    // reads "spool:0:large" with nothing after it.
    if (p.kind == PartDecision::Spool && !p.file.empty()) out += ":" + readFile(p.file.path());
  }
  return out;
}

// Runs a real HttpCore on a loopback port, with run() on its own thread while the test thread
// plays the client. The routes answer with describe()'s text, so a test checks what the server did
// with an upload by comparing response bodies.
class StreamedBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes running side by side out of each other's spool
    // folder.
    dir_ = fs::temp_directory_path() /
           ("mx-http-stream-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // Only "spool" is made. "missing" must stay absent, because the "nowhere" part is sent there
    // to make opening its file fail.
    fs::create_directories(dir_ / "spool");
    ServerLimits limits;
    limits.lingerTimeout = std::chrono::milliseconds(300);
    // The virtual call is made in SetUp and not in a constructor, so a derived fixture's override
    // would take effect.
    limits.upload.bufferBytes = bufferBytes();
    // This caps the 100 bytes the form route asks for with keepText, so a note of 9 bytes is
    // already too large.
    limits.upload.textPartBytes = 8;
    core_ = std::make_unique<HttpCore>(limits, AccessPolicy{});
    core_->addPreRoutingAdvice([](const Request& r) -> std::optional<Response> {
      if (r.headers.get("X-Gate")) return Response(503);
      return std::nullopt;
    });
    // The spool file has to be read here, before reply is called, since it is removed once the
    // request is answered. A handler that replied first could find it gone.
    auto report = [this](const Request& q, Reply reply) {
      ++handled_;
      reply(Response::text(200, q.upload() ? describe(*q.upload()) : "no upload", "text/plain"));
    };
    auto& router = core_->router();
    // The two numbers act differently. A body of 1001 to 2000 bytes is read to its end, loses its
    // file and still reaches the handler marked as large; from 2001 bytes on the client gets 413
    // and the handler never runs.
    router.add({Method::Post}, "/raw", report,
               RouteOptions(BodyPolicy::spoolRaw(1000, 2000), [this](const Request& q) {
                 // The comparison takes the whole header value, so "image/png" followed by a
                 // parameter would get 415 as well.
                 if (q.headers.get("Content-Type") != "image/png")
                   return HeaderDecision::respond(Response(415));
                 return HeaderDecision::spoolTo(dir_ / "spool" / "raw.bin");
               }));
    router.add({Method::Post}, "/form", report,
               RouteOptions(BodyPolicy::spoolMultipart(
                   1 << 20, [this](const Request&, const PartHeader& h,
                                   const std::vector<PartHeader>& earlier) {
                     ++decisions_;
                     // Only the first part that carries a file name is spooled by the last rule,
                     // and later ones are ignored. The checks by field name come first, so a file
                     // sent as "note" would be kept as text.
                     bool fileSeen = std::any_of(earlier.begin(), earlier.end(),
                                                 [](const auto& e) { return e.hasFileName; });
                     // The exception does not fail the request: the part is reported as a failed
                     // spool with no file, and the answer is still 200.
                     if (h.fieldName == "boom") throw std::runtime_error("no decision");
                     if (h.fieldName == "bad") return PartDecision::refuse();
                     if (h.fieldName == "note") return PartDecision::keepText(100);
                     if (h.fieldName == "nowhere")
                       return PartDecision::spool(dir_ / "missing" / "x", 100);
                     if (h.hasFileName && !fileSeen)
                       return PartDecision::spool(dir_ / "spool" / ("f-" + h.fileName), 64 * 1024);
                     return PartDecision::ignore();
                   })));
    // Port 0 lets the system pick a free one. Listening before the thread starts means port_ is
    // set, and clients can connect, by the time SetUp returns.
    core_->listen("127.0.0.1", 0);
    port_ = core_->localPort();
    runner_ = std::thread([this] { core_->run(); });
  }
  void TearDown() override {
    // quit lets run() return, without which join would block forever. The core is destroyed before
    // the folder goes and while the fixture still exists, because its callbacks use dir_ and the
    // counters through this.
    core_->quit();
    runner_.join();
    core_.reset();
    fs::remove_all(dir_);
  }
  virtual std::size_t bufferBytes() const { return 4096; }

  // Content-Length is taken from the body, so it is right for any content, zero bytes included.
  // Whatever is passed as extra must be whole header lines, each ending in CRLF, since the blank
  // line follows directly.
  std::string post(const std::string& target, const std::string& contentType,
                   const std::string& body, const std::string& extra = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
  }
  // The boundary is fixed to BB, so the request's Content-Type has to name it and no content may
  // contain CRLF followed by "--BB". The CRLF written after each content belongs to the next
  // delimiter and is not counted in the part's bytes.
  static std::string form(const std::vector<std::pair<std::string, std::string>>& parts) {
    std::string body;
    for (const auto& [disposition, content] : parts)
      body +=
          "--BB\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" + content + "\r\n";
    return body + "--BB--\r\n";
  }
  // Spool files go once their request is answered; give the I/O thread a moment.
  bool spoolEmptySoon() {
    // Polls for about one second in all (200 times 5 ms) and returns as soon as the folder is
    // empty.
    for (int i = 0; i < 200; ++i) {
      if (fs::is_empty(dir_ / "spool")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  fs::path dir_;
  std::unique_ptr<HttpCore> core_;
  std::thread runner_;
  std::uint16_t port_ = 0;
  // Atomic because the handler increments it outside the test thread, which reads it while the
  // core is running.
  std::atomic<int> handled_{0};
  std::atomic<int> decisions_{0};
};

TEST_F(StreamedBodyTest, RawBodiesAreSpooledWithinTheirLimit) {
  struct Case {
    std::string name;
    std::string bytes;
    int status;
    std::string report;
  };
  const std::string png = "image/png";
  // Exactly the keep limit of the /raw route, so adding "y" makes the smallest body that is
  // drained instead of kept.
  const std::string full(1000, 'x');
  for (const auto& c : std::vector<Case>{
           {"small", post("/raw", png, "pixels"), 200, "ok|:spool:6:pixels"},
           {"exactly the limit", post("/raw", png, full), 200, "ok|:spool:1000:" + full},
           {"one byte more: drained, file gone", post("/raw", png, full + "y"), 200,
            "ok|:spool:0:large"},
           {"empty", post("/raw", png, ""), 200, "ok|:spool:0:"},
           {"chunked",
            "POST /raw HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                "\r\nContent-Type: image/png\r\nTransfer-Encoding: "
                "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
            200, "ok|:spool:5:abcde"},
       }) {
    auto r = roundTrip(port_, c.bytes);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.report) << c.name;
    EXPECT_TRUE(spoolEmptySoon()) << c.name;
  }
}

TEST_F(StreamedBodyTest, RawRefusalsComeBeforeAnyBodyByte) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  struct Case {
    std::string name;
    std::string head;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {"wrong type", "Content-Type: image/bmp\r\nContent-Length: 10\r\n", 415},
           {"over the drain cap", "Content-Type: image/png\r\nContent-Length: 2001\r\n", 413},
           {"gated", "X-Gate: 1\r\nContent-Type: image/png\r\nContent-Length: 10\r\n", 503},
       }) {
    RawConnection conn(port_);
    // Only the head is sent. With Expect: 100-continue, a server that wanted the body would answer
    // 100, so a final status as the first response shows that the decision rested on the headers
    // alone.
    conn.send("POST /raw HTTP/1.1\r\n" + host + c.head + "Expect: 100-continue\r\n\r\n");
    auto r = conn.read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;  // never 100 first
    // The announced body was never read, so the connection cannot be reused: body bytes still on
    // their way would be taken for the next request.
    EXPECT_EQ(r->header("connection"), "close") << c.name;
    EXPECT_TRUE(conn.closedByPeer()) << c.name;
  }
  // A chunked body past the drain cap is cut off with 413.
  RawConnection c(port_);
  // 7d0 is hexadecimal for 2000, exactly the drain cap, and the next chunk brings the total to
  // 2001. With no Content-Length, the excess shows only while the body is being read.
  c.send("POST /raw HTTP/1.1\r\n" + host +
         "Content-Type: image/png\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" +
         std::string(2000, 'a') + "\r\n1\r\nb\r\n0\r\n\r\n");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  // Covers the three refused heads above as well as the chunked body.
  EXPECT_EQ(handled_, 0);
  EXPECT_TRUE(spoolEmptySoon());
}

TEST_F(StreamedBodyTest, FormPartsFollowTheirDecisions) {
  struct Case {
    std::string name;
    std::string contentType;
    std::string body;
    std::string report;
  };
  const std::string type = "multipart/form-data; boundary=BB";
  // Each case expects status 200, even for a malformed body, because the reader's outcome is
  // passed to the handler and not turned into an error. The first file's content is 9 bytes (1 + 2
  // + 3 + 2 + 1) and holds "--B", one letter short of the delimiter. The oversized file is 65537
  // bytes against a limit of 65536.
  for (const auto& c : std::vector<Case>{
           {"text, file, a second file, a refused part", type,
            form({{"name=\"note\"", "hi"},
                  {"name=\"upload\"; filename=\"a.bin\"", "A\r\n--B\r\nB"},
                  {"name=\"again\"; filename=\"b.bin\"", "ignored"},
                  {"name=\"bad\"", "nope"}}),
            "ok|note:text:2:hi|upload:spool:9:A\r\n--B\r\nB|again:ignore:0|bad:refuse:0"},
           {"text over its limit (clamped to the layer's 8)", type,
            form({{"name=\"note\"", "123456789"}}), "ok|note:text:0:large:"},
           {"file over its limit", type,
            form({{"name=\"f\"; filename=\"big\"", std::string(64 * 1024 + 1, 'z')}}),
            "ok|f:spool:0:large"},
           {"a spool path that cannot be opened", type, form({{"name=\"nowhere\"", "x"}}),
            "ok|nowhere:spool:1:failed:"},
           {"a decision that throws", type, form({{"name=\"boom\"", "x"}}),
            "ok|boom:spool:0:failed"},
           {"not a form", "application/json", "{}", "not-multipart"},
           {"no closing delimiter", type,
            "--BB\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nab",
            "malformed|note:text:2:ab"},
           {"garbage", type, "--BB\r\nno header\r\n\r\n", "malformed"},
       }) {
    auto r = roundTrip(port_, post("/form", c.contentType, c.body));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 200) << c.name;
    EXPECT_EQ(r->body, c.report) << c.name;
    EXPECT_TRUE(spoolEmptySoon()) << c.name;
  }
}

TEST_F(StreamedBodyTest, ContinueKeepAliveAndHandlerThread) {
  RawConnection c(port_);
  std::string body = form({{"name=\"f\"; filename=\"x\"", "data"}});
  // The head goes out alone, and the body is held back until the server has asked for it with 100.
  c.send("POST /form HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
         "\r\nContent-Type: multipart/form-data; boundary=BB\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 100);
  c.send(body);
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok|f:spool:4:data");
  EXPECT_NE(r->header("connection"), "close");
  // The same connection serves the next upload.
  c.send(post("/raw", "image/png", "again"));
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok|:spool:5:again");
}

TEST_F(StreamedBodyTest, ABrokenOffUploadLeavesNoFile) {
  {
    RawConnection c(port_);
    c.send("POST /raw HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\nContent-Type: image/png\r\nContent-Length: 900\r\n\r\n" + std::string(500, 'p'));
    // Gives the server time to take in the 500 bytes before the connection closes. Without the
    // wait, the folder could be found empty simply because no file had been made yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }  // closed with 400 bytes missing
  EXPECT_TRUE(spoolEmptySoon());
  EXPECT_EQ(handled_, 0);
  auto r = roundTrip(port_, post("/raw", "image/png", "fine"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Many buffer turns: content full of near-delimiters, cut at random places by the network,
// must reach the file byte for byte.
TEST_F(StreamedBodyTest, LargeFormContentArrivesWhole) {
  // The fixed seed gives the same content and the same cuts on each run, so a failure can be
  // repeated.
  std::mt19937 rng(3);
  // The length is passed because the last character is a NUL, at which the constructor without a
  // length would stop.
  const std::string alphabet("\r\n-BBab\0", 8);
  std::string content;
  // 60000 bytes fill the 4096-byte buffer many times over yet stay below the 65536 the route
  // allows for a file.
  for (int i = 0; i < 60000; ++i) content.push_back(alphabet[rng() % alphabet.size()]);
  // A complete delimiter within the content would end the part early. Overwriting its CR leaves
  // only near misses, and the loop ends because each turn removes one CR.
  std::size_t at;
  while ((at = content.find("\r\n--BB")) != std::string::npos) content[at] = 'x';
  std::string body = form({{"name=\"note\"", "t"}, {"name=\"f\"; filename=\"big\"", content}});
  auto bytes = post("/form", "multipart/form-data; boundary=BB", body);
  RawConnection c(port_);
  for (std::size_t pos = 0; pos < bytes.size();) {
    // Pieces run from 1 to 9000 bytes, so some are smaller than the server's buffer and others
    // larger; the minimum trims the last one.
    std::size_t n = std::min<std::size_t>(1 + rng() % 9000, bytes.size() - pos);
    c.send(bytes.substr(pos, n));
    pos += n;
  }
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok|note:text:1:t|f:spool:" + std::to_string(content.size()) + ":" + content);
}

}  // namespace
}  // namespace mx::http::core
