// The device's Tolvex interface as the demo reaches it in process: the upload CGI with its
// files and status page, the failure rules of the interface and the emulation's hooks.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "ResponderTestDevice.h"
#include "Sha256.h"
#include "TolvexMultipart.h"

namespace {

using namespace responder_test;
using nlohmann::json;
namespace fs = std::filesystem;

// The boundary must be the one that `formBody` writes; the test for another boundary passes a
// different type.
constexpr const char* kFormType = "multipart/form-data; boundary=B0und";

// Without a `filename` the part's header has no such attribute, which is different from an empty
// name.
struct Field {
  std::string name;
  std::string value;
  std::optional<std::string> filename = std::nullopt;
};

// Each part is a delimiter line, a header, an empty line and the value; the last delimiter ends in
// two more dashes. Values are written as they are, so they may hold any bytes except a line break
// followed by the full delimiter.
std::string formBody(const std::vector<Field>& fields) {
  std::string body;
  for (const Field& field : fields) {
    body += "--B0und\r\nContent-Disposition: form-data; name=\"" + field.name + "\"";
    if (field.filename) body += "; filename=\"" + *field.filename + "\"";
    body += "\r\n\r\n" + field.value + "\r\n";
  }
  return body + "--B0und--\r\n";
}

// A file that can't be opened reads as empty text.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Calls the application's request handler directly; `httpListeners` stays false, so no HTTP port
// is involved. A test has to call `startDevice` before any of the other helpers.
class ResponderTolvexTest : public ::testing::Test {
 protected:
  // `acceptUploads` decides how a stored upload ends: with true it succeeds, with false the
  // executor refuses and the upload fails after it was stored. The extraction path lies in the
  // device's folder and is removed with it.
  void startDevice(bool acceptUploads = false, bool tolvexEnabled = true) {
    ResponderConfig config = device.baseConfig();
    config.tolvex.enabled = tolvexEnabled;
    config.softwareExtractionPath = (device.folder / "update").string();
    config.demoAcceptUploads = acceptUploads;
    ASSERT_TRUE(device.start(std::move(config))) << device.errors.str();
  }
  fs::path incoming() const { return device.folder / "update" / "incoming"; }

  // The handler receives the path of a file that holds the body, not the body itself.
  nimbrel::webui::AuthResponse upload(const std::vector<Field>& fields,
                                      const std::string& type = kFormType) {
    const fs::path body = device.folder / "body";
    // The temporary stream closes at the end of this statement, so the handler finds the complete
    // body.
    std::ofstream(body, std::ios::binary) << formBody(fields);
    TolvexHttpResult result = device.app->handleTolvexHttpRequest("POST", "/upload.cgi", type,
                                                                  body.string(), "10.42.0.1");
    EXPECT_TRUE(result.reply);
    // A missing reply has already failed the check above; the default value keeps the test from
    // reading an empty optional.
    return result.reply.value_or(nimbrel::webui::AuthResponse{});
  }
  // Here the body argument is the form text itself, where an upload passes a path. An empty result
  // means that the interface has no page for the request. No request made through this helper may
  // be held back, so a leftover timeout rule shows up here.
  std::optional<nimbrel::webui::AuthResponse> request(const std::string& method,
                                                      const std::string& target,
                                                      const std::string& body = "") {
    TolvexHttpResult result = device.app->handleTolvexHttpRequest(method, target, "", body, "");
    EXPECT_EQ(result.held.count(), 0);
    return result.reply;
  }
  // Directory order is not defined, so the paths are sorted. The metadata path is the image path
  // plus ".json" and therefore comes right after it: index 0 is the image and index 1 its
  // metadata. The folder has to exist, as the iterator throws otherwise.
  std::vector<fs::path> storedFiles() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(incoming())) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
  }

  TestDevice device;
};

// The value nearly contains the delimiter: a line break and "--B0un" are followed by a zero byte
// instead of "d", so a parser that stops early would cut the image. The length 14 is given because
// the zero byte would otherwise end the string. The literal is split after \x7f since the E would
// be read as another hex digit.
const Field kImage{"webUpgradeFile",
                   std::string("\x7f"
                               "ELF\r\n--B0un\0d",
                               14),
                   "fw.bin"};
const Field kStart{"uploadfile", "Start Upgrade"};

TEST_F(ResponderTolvexTest, UploadStoredWithMetadata) {
  startDevice(true);
  const auto reply = upload({kImage, kStart});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "Upload stored\n");
  EXPECT_EQ(reply.contentType, "text/plain; charset=utf-8");

  const std::vector<fs::path> files = storedFiles();
  ASSERT_EQ(files.size(), 2u);  // the image and its metadata, no temporary file left
  const fs::path image = files[0];
  // The part before "_fw.bin" is a time in milliseconds, so the test checks only the end of the
  // name.
  EXPECT_TRUE(image.filename().string().ends_with("_fw.bin")) << image;
  EXPECT_EQ(files[1], image.string() + ".json");
  EXPECT_EQ(readText(image), kImage.value);
  // Exactly read, write and search for the owner, and nothing for group or others.
  EXPECT_EQ(fs::status(incoming()).permissions() & fs::perms::all, fs::perms::owner_all);

  const std::string text = readText(files[1]);
  EXPECT_EQ(text.back(), '\n');
  const json metadata = json::parse(text);
  // Parsing and writing the metadata again must give the same text, which fixes the layout without
  // spelling it out.
  EXPECT_EQ(metadata.dump(2) + "\n", text);  // two-space indent, keys sorted
  EXPECT_EQ(metadata["effective_filename"], "fw.bin");
  EXPECT_EQ(metadata["original_filename"], "fw.bin");
  EXPECT_EQ(metadata["sha256"], sha256Hex(kImage.value));
  EXPECT_EQ(metadata["sha256_provided"], false);
  EXPECT_EQ(metadata["size_bytes"], kImage.value.size());
  EXPECT_EQ(metadata["source_ip"], "10.42.0.1");
  // The time is stored as a string, not as a number.
  EXPECT_TRUE(metadata["stored_at_unix_ms"].is_string());
  EXPECT_EQ(metadata["stored_file"], image.string());

  const TolvexUploadStatus status = device.app->tolvexUploadStatus();
  EXPECT_EQ(status.state, TolvexUploadState::Stored);
  EXPECT_EQ(status.storedPath, image.string());
  const std::string page = device.app->renderUploadInfoPage();
  // The flag follows the upload state: 0 while idle, 1 after a stored upload and 2 after a failed
  // one.
  EXPECT_NE(page.find("<p>d_fwuploadflag=1</p>\n"), std::string::npos);
  EXPECT_NE(page.find("<p>upload_data=1</p>\n"), std::string::npos);
}

// The files are written before the executor is asked, so a refusal gives status 500 and still
// leaves both files. The status then names the file and its size, unlike an upload refused during
// parsing, which reports size 0.
TEST_F(ResponderTolvexTest, RefusingExecutorFailsAfterStoring) {
  startDevice(false);
  const auto reply = upload({kImage, kStart});
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "upload stored, but failed to run shutdown script before update\n");
  EXPECT_EQ(storedFiles().size(), 2u);  // image and metadata stay
  const TolvexUploadStatus status = device.app->tolvexUploadStatus();
  EXPECT_EQ(status.state, TolvexUploadState::Failed);
  EXPECT_EQ(status.fileName, "fw.bin");
  EXPECT_EQ(status.sizeBytes, kImage.value.size());
  EXPECT_NE(device.app->renderUploadInfoPage().find("<p>d_fwuploadflag=2</p>"), std::string::npos);
}

// The cases share one device, and each refused case expects an empty folder. The accepted one must
// therefore stay last; a refused case after it would find its files.
TEST_F(ResponderTolvexTest, RefusedUploadsLeaveNoFile) {
  startDevice(true);
  const std::string hash = sha256Hex(kImage.value);
  std::string upper = hash;
  // The cast is needed because toupper is undefined for negative values, which a plain char can
  // have.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    std::vector<Field> fields;
    int status;
    std::string body;
    // Only the two content type cases set this; the others use the matching type.
    std::string type = kFormType;
  };
  // Blanks around a value are ignored for both the start field and the hash. Letter case is
  // ignored for the hash alone: "start upgrade" is refused, while the upper-case digest matches.
  const Case cases[] = {
      {"no content type",
       {kImage, kStart},
       400,
       "invalid multipart request: Content-Type must be multipart/form-data with boundary\n",
       ""},
      {"another boundary",
       {kImage, kStart},
       400,
       "invalid multipart request: Multipart boundary not found\n",
       "multipart/form-data; boundary=Other"},
      {"no image", {kStart}, 400, "missing multipart field 'webUpgradeFile'\n"},
      {"lower-case start",
       {kImage, {"uploadfile", "start upgrade"}},
       400,
       "missing or invalid multipart field 'uploadfile' (expected 'Start Upgrade')\n"},
      {"no start field",
       {kImage},
       400,
       "missing or invalid multipart field 'uploadfile' (expected 'Start Upgrade')\n"},
      {"hash mismatch",
       {kImage, kStart, {"ov_sha256", std::string(64, '0')}},
       400,
       "sha256 mismatch for multipart field 'ov_sha256'\n"},
      {"upper-case hash with blanks",
       {kImage, {"uploadfile", " Start Upgrade\t"}, {"ov_sha256", "  " + upper + " "}},
       200,
       "Upload stored\n"},
  };
  for (const Case& c : cases) {
    const auto reply = upload(c.fields, c.type);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.body, c.body) << c.what;
    if (c.status != 200) {
      EXPECT_TRUE(storedFiles().empty()) << c.what;
      const TolvexUploadStatus status = device.app->tolvexUploadStatus();
      EXPECT_EQ(status.state, TolvexUploadState::Failed) << c.what;
      // The status carries the same message as the reply, without the line break.
      EXPECT_EQ(status.message + "\n", c.body) << c.what;
      EXPECT_EQ(status.sizeBytes, 0u) << c.what;
    }
  }
  // Index 1 is the metadata of the accepted last case; `at` throws if nothing was stored.
  const json metadata = json::parse(readText(storedFiles().at(1)));
  EXPECT_EQ(metadata["sha256_provided"], true);
}

TEST_F(ResponderTolvexTest, StoredNames) {
  startDevice(true);
  // A declared name wins over the part's file name; its path never leaves the folder.
  EXPECT_EQ(upload({kImage, kStart, {"ov_filename", " ../x y.bin "}}).status, 200);
  // The declared " ../x y.bin " loses its outer blanks, then its directory part, and the inner
  // blank becomes an underscore, which gives "x_y.bin" after the time prefix. The metadata keeps
  // the name as declared, with only the outer blanks gone.
  fs::path image = storedFiles().at(0);
  EXPECT_TRUE(image.filename().string().ends_with("_x_y.bin")) << image;
  EXPECT_EQ(image.parent_path(), incoming());
  EXPECT_EQ(json::parse(readText(image.string() + ".json"))["effective_filename"], "../x y.bin");

  // Without any name: "upload.bin". A blank declared hash counts as absent.
  for (const auto& file : storedFiles()) fs::remove(file);
  Field unnamed = kImage;
  unnamed.filename.reset();
  EXPECT_EQ(upload({unnamed, kStart, {"ov_sha256", "  "}}).status, 200);
  image = storedFiles().at(0);
  EXPECT_TRUE(image.filename().string().ends_with("_upload.bin")) << image;
  EXPECT_EQ(json::parse(readText(image.string() + ".json"))["sha256_provided"], false);

  // A name already taken in the same millisecond gets "_1".
  for (const auto& file : storedFiles()) fs::remove(file);
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The upload's millisecond can't be known beforehand, so the name is taken for each of the next
  // 3000. The upload below has to fall within these three seconds to meet a taken name.
  for (int64_t ms = now; ms < now + 3000; ++ms) {
    std::ofstream(incoming() / (std::to_string(ms) + "_fw.bin"));
  }
  EXPECT_EQ(upload({kImage, kStart}).status, 200);
  // The path comes from the status, because the folder now holds thousands of other files. The
  // suffix follows the whole name: "_fw.bin" becomes "_fw.bin_1".
  const std::string stored = device.app->tolvexUploadStatus().storedPath;
  EXPECT_TRUE(stored.ends_with("_fw.bin_1")) << stored;
  EXPECT_EQ(readText(stored), kImage.value);
}

// The default matters: a device that does not set this key refuses to run an update.
TEST(TolvexUploadConfig, DemoAcceptUploadsIsOffUnlessSet) {
  EXPECT_FALSE(configFrom(json::object()).demoAcceptUploads);
  EXPECT_TRUE(configFrom({{"integration", {{"demo_accept_uploads", true}}}}).demoAcceptUploads);
}

TEST(TolvexUploadNames, Sanitised) {
  // What follows the last slash or backslash is kept, leading dots and double dots are dropped,
  // and a blank or a byte outside ASCII becomes an underscore. The accented letter takes two bytes
  // in UTF-8, hence two underscores on either side of the "t". If nothing is left, the name is
  // "upload.bin".
  const std::pair<const char*, const char*> cases[] = {
      {"fw.bin", "fw.bin"},        {"../x y.bin", "x_y.bin"},
      {"C:\\dir\\a.bin", "a.bin"}, {"dir/", "upload.bin"},
      {"", "upload.bin"},          {"..", "upload.bin"},
      {"...hidden", "hidden"},     {"a..b", "ab"},
      {".", "upload.bin"},         {"\xc3\xa9t\xc3\xa9.bin", "__t__.bin"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(sanitizeUploadFileName(name), expected);
  // A longer name is cut to 128 characters.
  EXPECT_EQ(sanitizeUploadFileName(std::string(300, 'n')).size(), 128u);
}

TEST_F(ResponderTolvexTest, UploadInfoPage) {
  startDevice(true);
  // The whole page is compared, so any change of its text or the order of its lines shows here.
  EXPECT_EQ(device.app->renderUploadInfoPage(),
            "<!doctype html><html lang=\"en\"><body>\n"
            "<!-- Compatibility endpoint for the Tolvex firmware-update client. -->\n"
            "<!-- Simplified page: it does not reproduce the full behaviour of a Tolvex node. -->\n"
            "<p>state=idle</p>\n<p>message=idle</p>\n<p>source_ip=</p>\n<p>file_name=</p>\n"
            "<p>stored_path=</p>\n<p>size_bytes=0</p>\n<p>sha256=</p>\n<p>upload_data=0</p>\n"
            "<p>d_fwuploadflag=0</p>\n</body></html>\n");
  // The name is sent as a field's value, so its quote can't break the part's header. The page must
  // escape it for HTML, while the JSON metadata gives it back unchanged.
  EXPECT_EQ(upload({kImage, kStart, {"ov_filename", "a<b&c\".bin"}}).status, 200);
  const std::string page = device.app->renderUploadInfoPage();
  EXPECT_NE(page.find("<p>file_name=a&lt;b&amp;c&quot;.bin</p>"), std::string::npos) << page;
  const fs::path image = storedFiles().at(0);
  EXPECT_EQ(json::parse(readText(image.string() + ".json"))["effective_filename"], "a<b&c\".bin");
}

TEST_F(ResponderTolvexTest, InProcessRoutes) {
  startDevice(true);
  // The upload takes any query; a GET of it is the emulation's (and no page there).
  const fs::path body = device.folder / "body";
  std::ofstream(body, std::ios::binary) << formBody({kImage, kStart});
  // The query after the path is ignored for the upload, but not for pages: "/Status.json?x" below
  // finds nothing.
  EXPECT_EQ(device.app
                ->handleTolvexHttpRequest("POST", "/upload.cgi?type=fw", kFormType, body.string(),
                                          "10.42.0.1")
                .reply->status,
            200);
  EXPECT_FALSE(request("GET", "/upload.cgi"));
  EXPECT_EQ(request("GET", "/Status.json")->status, 200);
  EXPECT_FALSE(request("GET", "/Status.json?x"));
  EXPECT_FALSE(request("PUT", "/save_info"));
  // Identify goes through the hook, which always agrees; a failure-state reset clears it.
  EXPECT_EQ(request("POST", "/set_identify", "IdentifyStatus=1")->body, "OK\n");
  // The posted 1 reads back as 2 under both spellings of the key.
  EXPECT_EQ(request("GET", "/Identify.json")->body, R"({"IdentifyStatus":2,"identifyStatus":2})");
  device.app->resetFailureInjectionState();
  EXPECT_EQ(request("GET", "/Identify.json")->body, R"({"IdentifyStatus":0,"identifyStatus":0})");
  // Reboot and factory reset ask the refusing executor.
  EXPECT_EQ(request("POST", "/Reboot_Device")->status, 500);
  EXPECT_EQ(request("POST", "/Reset_Default")->status, 500);
}

TEST_F(ResponderTolvexTest, DisabledInterfaceAnswersNoPage) {
  startDevice(true, false);
  // With the interface disabled a request gets no reply at all, rather than an error status.
  EXPECT_FALSE(request("GET", "/Setting.json"));
  EXPECT_NE(device.app->tolvexEmulation(), nullptr);  // made all the same
}

TEST_F(ResponderTolvexTest, FailureRules) {
  startDevice(true);
  // The rule is spent by the first matching request, which is why the same post succeeds further
  // down.
  device.app->failureInjection().add({"tolvex:save_info", FailureMode::HttpError, 0, 1, 0});
  const auto injected = request("POST", "/save_info", "ipaddress=10.0.0.7&netmask=255.255.255.0");
  ASSERT_TRUE(injected);
  EXPECT_EQ(injected->status, 500);
  EXPECT_EQ(injected->body, "Injected HTTP error\n");
  EXPECT_EQ(injected->contentType, "text/plain; charset=utf-8");
  // The injected error comes before the request has any effect: no IP request file is written and
  // the old address is still reported.
  EXPECT_FALSE(fs::exists(device.folder / "ip"));
  EXPECT_EQ(json::parse(request("GET", "/IP.json")->body)["ipaddress"], "10.0.0.5");

  // The rule is used up: the next post is served, writes the IP request file and, on the
  // device thread, reaches the Art-Net record.
  EXPECT_EQ(request("POST", "/save_info", "ipaddress=10.0.0.7&netmask=255.255.255.0")->body,
            "OK\n");
  EXPECT_TRUE(fs::exists(device.folder / "ip"));
  // The Art-Net record changes in the tick, so the test has to advance before reading it.
  device.advance(1000);
  EXPECT_EQ(device.app->artNetDevices()->getLocalDevice()->network.ip, ip("10.0.0.7"));
  EXPECT_EQ(json::parse(request("GET", "/IP.json")->body)["ipaddress"], "10.0.0.7");

  // A timeout rule holds the request for the caller to complete; nothing sleeps here.
  device.app->failureInjection().add({"tolvex:Setting.json", FailureMode::HttpTimeout, 0, 1, 0});
  const auto started = std::chrono::steady_clock::now();
  const TolvexHttpResult held =
      device.app->handleTolvexHttpRequest("GET", "/Setting.json", "", "", "10.42.0.1");
  // Measures real time, since the manual clock would not notice a sleep. Five seconds leave room
  // for a slow machine and are still far below the 30 s hold.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(held.reply);
  // The rule's last field is 0 and the hold is 30000 ms; the rule added below has 250 there and
  // holds for 250 ms.
  EXPECT_EQ(held.held, std::chrono::milliseconds(30000));
  // Completing the held request serves the page as usual, now that the rule is spent.
  EXPECT_EQ(device.app->completeHeldTolvexHttpRequest("GET", "/Setting.json", "")->status, 200);
  device.app->failureInjection().add({"tolvex:Setting.json", FailureMode::HttpTimeout, 0, 1, 250});
  // Asking directly uses the rule up as well, so the request after it is answered at once.
  EXPECT_EQ(device.app->checkTolvexFailureInjection("Setting.json").hold,
            std::chrono::milliseconds(250));
  EXPECT_EQ(request("GET", "/Setting.json")->status, 200);
}

}  // namespace
