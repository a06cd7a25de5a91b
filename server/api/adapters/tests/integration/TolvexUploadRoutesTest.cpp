// The streamed image uploads through the real HTTP server on loopback, with curl as the
// client: what reaches the upload operation, what the client is told, and that no spool file
// outlives its request unless the operation holds the handle.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "ApiResponse.h"
#include "CapturedLogLines.h"
#include "DeviceHttpOV.h"
#include "DeviceNotFoundError.h"
#include "FakeDeviceCore.h"
#include "HttpServer.h"
#include "ProcessRunner.h"
#include "ScopedEnvironment.h"
#include "StructuredLogRecords.h"
#include "WaitUntil.h"

namespace mx::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The device id that url() puts in each request; the recorded call and the log record must show it
// again.
constexpr const char* kId = "0f1e2d3c-4b5a-4697-8a7b-6c5d4e3f2a1b";

// VmHWM is the highest resident size this process has reached, so it never falls and the
// difference of two readings tells how far the peak rose between them. The server runs in this
// process and is counted; curl is a child process and is not. stoul skips the blanks after the
// label and stops before the unit. Without such a line the result is 0.
std::size_t peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

// A part without fileName becomes a plain text field; with one, even if content is empty, it
// becomes a file part.
struct Part {
  std::string name;
  std::optional<std::string> fileName;
  std::string content;
};

// Builds the multipart body by hand so that a test controls each byte of the headers. Names go in
// as they are: a caller that wants a quote inside one has to escape it. The boundary must match
// the one postForm() announces in its header.
std::string form(const std::vector<Part>& parts) {
  std::string body;
  for (const Part& p : parts) {
    body += "--XBOUNDARY\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.fileName) body += "; filename=\"" + *p.fileName + "\"";
    body += "\r\n";
    if (p.fileName) body += "Content-Type: application/octet-stream\r\n";
    // The first CRLF ends the part's headers. The last one belongs to the next boundary and not to
    // the content, so "IMAGE" must arrive as 5 bytes.
    body += "\r\n" + p.content + "\r\n";
  }
  return body + "--XBOUNDARY--\r\n";
}

class TolvexUploadRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves server_ null and runner_ without a thread. GoogleTest still calls
    // TearDown(), which is why it checks both.
    if (!programInPath("curl")) GTEST_SKIP() << "curl is not installed";
    // The process id keeps test processes that run at the same time out of each other's folders.
    root_ = fs::path(::testing::TempDir()) / ("mx-upload-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    env_ = std::make_unique<ScopedEnvironment>(
        std::initializer_list<const char*>{"MARLIX_WRITABLE_ROOT"});
    // Set before the server starts, so that its spool folder is the one spool() names and the
    // tests look into.
    ScopedEnvironment::set("MARLIX_WRITABLE_ROOT", root_.string());
    fs::create_directories(spool());
    // What a killed process left behind.
    std::ofstream(spool() / "stale_image.bin") << "left over";
    // The clearing at start has to take the stale file and leave this directory, which the first
    // test checks.
    fs::create_directory(spool() / "folder");
    server_ = std::make_unique<http::HttpServer>(nullptr);
    server_->addRouteGroup([this](http::core::Router& router) {
      http::registerMultipartUploadRoutes(router,
                                          std::make_shared<http::DeviceHttpOV>(core_, core_));
    });
    // run() occupies its own thread until quit(). Port 0 asks the system for a free port, and the
    // number it picked comes from waitUntilListening().
    runner_ = std::thread([this] { server_->run(0, "127.0.0.1", 1); });
    port_ = server_->waitUntilListening(std::chrono::seconds(5));
    ASSERT_NE(port_, 0);
  }
  // The order matters: quit() lets run() return, and the join makes sure no thread is still inside
  // the server when it is destroyed. The handles the fake still holds are dropped before their
  // folder is removed.
  void TearDown() override {
    if (server_) server_->quit();
    if (runner_.joinable()) runner_.join();
    server_.reset();
    core_.dropUploads();
    fs::remove_all(root_);
  }

  fs::path spool() const { return root_ / "uploads" / "tolvex"; }
  // Subdirectories are left out, so "folder" from SetUp() does not count and an empty result means
  // that no upload is on disk.
  std::vector<fs::path> spoolFiles() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(spool()))
      if (entry.is_regular_file()) files.push_back(entry.path());
    return files;
  }
  std::string url(const std::string& kind) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/api/device/" + kId + "/tolvex/" + kind;
  }
  struct Answer {
    int status = 0;
    json body;
  };
  // Runs curl with `args` and the URL, reads the status from its last line.
  Answer curl(std::vector<std::string> args, const std::string& kind = "firmware-upload") {
    // -w prints a newline and the status after the body, so the last newline divides the two even
    // when the body has newlines of its own. -s hides the progress meter and -S keeps error
    // messages.
    std::vector<std::string> argv = {"curl", "-s", "-S", "-w", "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url(kind));
    ProcessResult result = runProcess(argv);
    Answer answer;
    std::size_t cut = result.output.rfind('\n');
    // Output without a newline leaves status at 0, which no test expects.
    if (cut == std::string::npos) return answer;
    answer.status = std::atoi(result.output.c_str() + cut + 1);
    // With exceptions off, a body that is not JSON gives a discarded value. It then fails the
    // comparison in the test instead of throwing here.
    answer.body = json::parse(result.output.substr(0, cut), nullptr, false);
    return answer;
  }
  // The body travels in a file because it can be too long for one argument, as the 1 MiB warm-up
  // is on Linux. --data-binary keeps the CRLFs that multipart needs, where -d would strip them.
  // The temporary stream closes at the end of its statement, so curl reads a complete file.
  Answer postForm(const std::string& body, const std::string& kind = "firmware-upload") {
    fs::path file = root_ / "body.txt";
    std::ofstream(file, std::ios::binary) << body;
    return curl({"-H", "Content-Type: multipart/form-data; boundary=XBOUNDARY", "--data-binary",
                 "@" + file.string()},
                kind);
  }

  fs::path root_;
  std::unique_ptr<ScopedEnvironment> env_;
  CapturedLogLines log_;
  // Declared before server_, so it is destroyed after it: the routes work on this object.
  FakeDeviceCore core_;
  std::unique_ptr<http::HttpServer> server_;
  std::thread runner_;
  std::uint16_t port_ = 0;
};

TEST_F(TolvexUploadRoutesTest, FormsAreAnsweredAndTheFileGoesWithTheLastHandle) {
  EXPECT_FALSE(fs::exists(spool() / "stale_image.bin")) << "run() clears the spool folder";
  EXPECT_TRUE(fs::is_directory(spool() / "folder"));

  // The quote goes escaped in the header, as a quoted string asks.
  std::string odd = std::string("a\\\"b\tc\xc3\xa9") + std::string(300, 'x') + ".bin";
  // The quote, the tab and each of the two bytes of the accented letter turn into an underscore,
  // which gives the 7 characters "a_b_c__". The cut at 180 leaves 173 of the 300 x's, and the
  // ".bin" ending is lost.
  std::string oddCleaned = ("a_b_c__" + std::string(300, 'x')).substr(0, 180);
  // Each case sets either message, for a refusal, or fileName, for an accepted upload; the loop
  // branches on them. The fileName pointer may refer to oddCleaned, which therefore has to outlive
  // the table.
  struct Case {
    const char* name;
    std::string body;
    const char* kind;
    int status;
    const char* message;   // the 4xx text, or none
    const char* fileName;  // what reached the operation, or none
    std::string content;   // the spooled bytes
  } cases[] = {
      {"plain file part", form({{"file", "fw.bin", "IMAGE"}}), "firmware-upload", 200, nullptr,
       "fw.bin", "IMAGE"},
      {"web interface", form({{"file", "ui.tar", "UI"}}), "web-interface-upload", 200, nullptr,
       "ui.tar", "UI"},
      {"any field name, first file wins",
       form({{"note", std::nullopt, "text"}, {"image", "one.bin", "1"}, {"file", "two.bin", "2"}}),
       "firmware-upload", 200, nullptr, "one.bin", "1"},
      {"backslash folders", form({{"file", "C:\\images\\v2\\fw.bin", "B"}}), "firmware-upload", 200,
       nullptr, "fw.bin", "B"},
      {"name ends with a slash", form({{"file", "images/", "S"}}), "firmware-upload", 200, nullptr,
       "upload.bin", "S"},
      {"empty file", form({{"file", "empty.bin", ""}}), "firmware-upload", 200, nullptr,
       "empty.bin", ""},
      {"control bytes, quotes and length", form({{"file", odd, "O"}}), "firmware-upload", 200,
       nullptr, oddCleaned.c_str(), "O"},
      {"dot-dot element", form({{"file", "../../etc/passwd", "P"}}), "firmware-upload", 400,
       "Invalid upload filename", nullptr, ""},
      {"dot-dot behind a backslash", form({{"file", "a\\..\\b.bin", "P"}}), "firmware-upload", 400,
       "Invalid upload filename", nullptr, ""},
      {"refused name, later file ignored", form({{"file", "../x", "P"}, {"file", "ok.bin", "K"}}),
       "firmware-upload", 400, "Invalid upload filename", nullptr, ""},
      {"control byte in the part header (the layer refuses it)", form({{"file", "a\x01.bin", "C"}}),
       "firmware-upload", 400, "Invalid multipart upload request", nullptr, ""},
      {"text fields only", form({{"file", std::nullopt, "text"}}), "firmware-upload", 400,
       "Missing multipart file field 'file'", nullptr, ""},
      {"no closing boundary",
       "--XBOUNDARY\r\nContent-Disposition: form-data; name=\"file\"; "
       "filename=\"f.bin\"\r\n\r\nHALF",
       "firmware-upload", 400, "Invalid multipart upload request", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake's call list grows over the whole loop, so each case compares with the count before
    // its own request.
    std::size_t before = core_.calls().size();
    // A new capture for each case, since the check below expects exactly one spooling line.
    CapturedLogLines log;
    Answer answer = postForm(c.body, c.kind);
    EXPECT_EQ(answer.status, c.status) << answer.body.dump();
    if (c.message) {
      EXPECT_EQ(answer.body, json({{"message", c.message}, {"status", c.status}}));
    }
    if (!c.fileName) {
      EXPECT_EQ(core_.calls().size(), before);
      // The refused request's parts (and a part it had spooled) go once the server is done
      // with the request, which may be just after curl has the answer.
      EXPECT_TRUE(waitUntil([&] { return spoolFiles().empty(); }));
      continue;
    }
    ASSERT_EQ(core_.calls().size(), before + 1);
    EXPECT_EQ(answer.body, json(core_.reply));
    EXPECT_EQ(core_.calls().back().operation,
              std::string(c.kind) == "firmware-upload" ? "firmwareUpload" : "webInterfaceUpload");
    EXPECT_EQ(core_.calls().back().deviceId, kId);
    // The test's own handle. It keeps the spool file on disk for the checks that follow.
    auto file = core_.uploads().back();
    EXPECT_EQ(file->fileName, c.fileName);
    EXPECT_EQ(file->size, c.content.size());
    EXPECT_EQ(file->path.parent_path(), spool());
    // The name on disk has 36 characters in front, then an underscore and the cleaned name, as in
    // "..._fw.bin". The content of the prefix is not checked.
    EXPECT_EQ(file->path.filename().string().substr(36), std::string("_") + c.fileName);
    const std::string kindText =
        std::string(c.kind) == "firmware-upload" ? "firmware" : "web-interface";
    EXPECT_EQ(
        log.linesWith("recovery upload spooling"),
        std::vector<std::string>{"Tolvex " + kindText + " recovery upload spooling filename='" +
                                 c.fileName + "' path='" + file->path.string() + "' opened=true"});
    std::ifstream in(file->path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content);
    struct stat st {};
    ASSERT_EQ(::stat(file->path.c_str(), &st), 0);
    // The mask leaves the permission bits alone; 0600 lets only the owner read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Given up before the fake's handle, so that the two checks below can tell a file that is
    // still held from one whose last handle is gone.
    file.reset();
    EXPECT_FALSE(spoolFiles().empty()) << "the operation still holds the handle";
    core_.dropUploads();
    EXPECT_TRUE(spoolFiles().empty()) << "the file goes with the last handle";
  }

  // Here it is the content type that has to be refused, before any part is looked for.
  Answer notForm = curl({"-H", "Content-Type: application/json", "--data-binary", "{}"});
  EXPECT_EQ(notForm.status, 400);
  EXPECT_EQ(notForm.body["message"], "Invalid multipart upload request");
}

// The status text of the operation's reply becomes the HTTP status, with the reply itself as the
// body: "403" gives 403, while "20x" cannot be read as a number and gives 500. An exception is
// answered with a message body instead and leaves one log record.
TEST_F(TolvexUploadRoutesTest, OperationVerdictsAndFailures) {
  std::string body = form({{"file", "fw.bin", "IMAGE"}});
  struct Case {
    const char* name;
    const char* status;  // the operation's reply status text
    std::function<void()> failure;
    int expected;
    json message;        // the message reply, or null for the command reply
    const char* record;  // the record of a failure, or none
  } cases[] = {
      {"refusal", "403", nullptr, 403, nullptr, nullptr},
      {"unreadable status", "20x", nullptr, 500, nullptr, nullptr},
      {"device not found", "200", [] { throw core::DeviceNotFoundError("Device not found"); }, 404,
       "Device not found", "Tolvex streamed upload rejected: device not found"},
      {"invalid request", "200", [] { throw std::invalid_argument("Empty firmware data"); }, 400,
       "Empty firmware data", "Tolvex streamed upload rejected: invalid request"},
      {"anything else", "200", [] { throw std::runtime_error("runtime stopped"); }, 500,
       http::kRetryText, "Tolvex streamed upload failed"},
  };
  // No handle outlives the call this way, so the spool folder has to be empty after every answer,
  // failures included.
  core_.keepUploads = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core_.reply = FakeDeviceCore::make(c.status);
    core_.failure = c.failure;
    // Empties the capture, so that the record counted below comes from this case alone.
    log_.take();
    Answer answer = postForm(body);
    if (c.record) {
      auto records = structuredRecords(log_, c.record);
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0]["device_id"], kId);
      EXPECT_EQ(records[0]["metadata"]["uploadKind"], "firmware");
      EXPECT_FALSE(records[0].value("error_message", "").empty());
    }
    EXPECT_EQ(answer.status, c.expected);
    if (c.message.is_null())
      EXPECT_EQ(answer.body, json(core_.reply));
    else
      EXPECT_EQ(answer.body, json({{"message", c.message}, {"status", c.expected}}));
    EXPECT_TRUE(spoolFiles().empty()) << "deleted with the handle";
  }
}

TEST_F(TolvexUploadRoutesTest, OneGibibyteIsTakenOneByteMoreIsRefused) {
  // A first small upload pays what any first request pays (buffers, thread stacks, caches).
  ASSERT_EQ(postForm(form({{"file", "warm.bin", std::string(1 << 20, 'w')}})).status, 200);
  // Drops the warm-up's handle and file, since the loop expects to find a single upload and later
  // an empty folder.
  core_.dropUploads();
  std::size_t peakBefore = peakResidentKiB();
  for (std::uint64_t size : {http::kTolvexUploadFileLimit, http::kTolvexUploadFileLimit + 1}) {
    SCOPED_TRACE(size);
    // curl keeps a form part read from a pipe in memory and refuses one this large, so the
    // image is a sparse file it streams from.
    fs::path image = root_ / "image.bin";
    // resize_file() needs an existing file: the stream on the left of the comma creates it, and
    // the expression then yields the path. Growing it leaves a hole that reads as zeros, so the
    // client's copy takes hardly any disk space.
    fs::resize_file((std::ofstream(image), image), size);
    ProcessResult result =
        runProcess({"curl", "-s", "-S", "-w", "\n%{http_code}", "-F",
                    "file=@" + image.string() + ";filename=big.bin", url("firmware-upload")});
    fs::remove(image);
    std::string code = result.output.substr(result.output.rfind('\n') + 1);
    if (size == http::kTolvexUploadFileLimit) {
      EXPECT_EQ(code, "200") << result.output;
      ASSERT_EQ(core_.uploads().size(), 1u);
      EXPECT_EQ(core_.uploads()[0]->size, size);
      // The size the handle reports and the size on disk are checked separately, so a short write
      // cannot hide behind a correct count.
      EXPECT_EQ(fs::file_size(core_.uploads()[0]->path), size);
      core_.dropUploads();
    } else {
      EXPECT_EQ(code, "413") << result.output;
      EXPECT_NE(result.output.find("Upload file exceeds the 1 GB limit"), std::string::npos);
      // One byte over the limit must be refused before the operation sees a file, and what was
      // spooled by then must be gone too.
      EXPECT_TRUE(core_.uploads().empty());
    }
    EXPECT_TRUE(spoolFiles().empty());
  }
  std::size_t grown = peakResidentKiB() - peakBefore;
  std::cout << "peak resident size grew by " << grown << " KiB\n";
  // The bound is 32 MiB for both uploads together, far below the size of one image, so holding a
  // whole image in memory would fail here.
  EXPECT_LT(grown, 32u * 1024) << "the image never sits in memory";
}

}  // namespace
}  // namespace mx::test
