// Dashboard images through the real HTTP core, sent and fetched with curl: the accepted
// types and their first bytes, the size limit, the folder's quota, the stored files and their
// modes, the lookup and the runtime gate in front of both routes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "ApiRoutesFixture.h"
#include "DashboardImageRoutes.h"

namespace mx::http {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using peer::CurlAnswer;
using namespace std::string_literals;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a picture";
const std::string kGif = "GIF89a tiny";
const std::string kJpeg = std::string("\xff\xd8\xff\xe0", 4) + "jfif";
const std::string kWebp = "RIFF\x10\0\0\0WEBPVP8 "s;
const std::string kTypeRefused =
    R"({"message":"Only PNG, JPEG, GIF, and WebP images are supported","status":415})";

std::string message(const std::string& text, int status) {
  return json{{"message", text}, {"status", status}}.dump();
}

class DashboardImagePeerTest : public peer::ApiRoutesFixture {
 public:
  void SetUp() override {
    ApiRoutesFixture::SetUp();
    runtimeActive = true;
  }
  fs::path folder() const { return root.path() / "data" / "dashboard-images"; }
  std::set<std::string> stored() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder(), ec))
      names.insert(entry.path().filename().string());
    return names;
  }
  CurlAnswer upload(const std::string& contentType, const std::string& bytes) {
    const fs::path file = root.path() / "image-body";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    std::vector<std::string> extra = {"--data-binary", "@" + file.string()};
    // curl's own type for a body unless the case names one; "-" sends none at all.
    if (contentType == "-")
      extra.insert(extra.end(), {"-H", "Content-Type:"});
    else if (!contentType.empty())
      extra.insert(extra.end(), {"-H", "Content-Type: " + contentType});
    return curl("POST", "/api/server/dashboard/images", {}, extra);
  }
  std::string sha256(const fs::path& file) {
    const std::string out = mx::test::runProcess({"sha256sum", file.string()}).output;
    return out.substr(0, out.find(' '));
  }
};

TEST_F(DashboardImagePeerTest, UploadTable) {
  MX_SKIP_WITHOUT_PROGRAM("sha256sum");
  struct Case {
    const char* what;
    std::string contentType;
    std::string bytes;
    unsigned status;
    std::string body;               // exact, unless a URL with this extension is expected
    const char* urlExtension = "";  // 201 only
  };
  std::string atLimit = kPng + std::string(dashboard_image::kImageLimit - kPng.size(), 'x');
  const std::vector<Case> cases = {
      {"png", "image/png", kPng, 201, "", ".png"},
      {"gif", "image/gif", kGif, 201, "", ".gif"},
      {"jpeg as three letters", "image/jpeg", kJpeg, 201, "", ".jpg"},
      {"webp", "image/webp", kWebp, 201, "", ".webp"},
      {"exactly 10 MiB", "image/png", atLimit, 201, "", ".png"},
      {"one byte more", "image/png", atLimit + "x", 413,
       message("Image exceeds the 10 MB limit", 413)},
      {"a parameter", "image/png; charset=binary", kPng, 415, kTypeRefused},
      {"capitals", "IMAGE/PNG", kPng, 415, kTypeRefused},
      {"curl's form type", "", kPng, 415, kTypeRefused},
      {"no type", "-", kPng, 415, kTypeRefused},
      {"text sent as png", "image/png", "just some text, not a picture", 415, kTypeRefused},
      {"gif bytes sent as png", "image/png", kGif, 415, kTypeRefused},
      {"webp without its second mark", "image/webp", "RIFF\x10\0\0\0AVI LIST"s, 415, kTypeRefused},
      {"empty", "image/png", "", 400, message("Image file is empty", 400)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = stored();
    const CurlAnswer answer = upload(c.contentType, c.bytes);
    EXPECT_EQ(answer.status, c.status);
    const auto after = stored();
    if (c.status != 201) {
      EXPECT_EQ(answer.body, c.body);
      EXPECT_EQ(after, before) << "a refused upload leaves no file";
      continue;
    }
    ASSERT_EQ(after.size(), before.size() + 1);
    const std::string url = json::parse(answer.body, nullptr, false).value("url", "");
    ASSERT_EQ(url.rfind("/api/server/dashboard/images/", 0), 0u) << answer.body;
    ASSERT_GE(url.size(), std::string(c.urlExtension).size());
    EXPECT_EQ(url.substr(url.size() - std::string(c.urlExtension).size()), c.urlExtension);
    const std::string name = url.substr(url.rfind('/') + 1);
    EXPECT_EQ(name.size(), 36 + std::string(c.urlExtension).size()) << "a UUID and the extension";
    EXPECT_TRUE(after.count(name));

    struct stat info {};
    ASSERT_EQ(::stat((folder() / name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const fs::path sent = root.path() / "image-body";
    const fs::path fetched = root.path() / "fetched";
    const CurlAnswer got = curl("GET", url);
    EXPECT_EQ(got.status, 200u);
    std::ofstream(fetched, std::ios::binary | std::ios::trunc) << got.body;
    EXPECT_EQ(sha256(fetched), sha256(sent));
    EXPECT_NE(got.headers.find("X-Content-Type-Options: nosniff"), std::string::npos)
        << got.headers;
    EXPECT_NE(got.headers.find("Content-Type: " + c.contentType), std::string::npos) << got.headers;
  }
  for (const char* level : {"data", "data/dashboard-images"}) {
    struct stat info {};
    ASSERT_EQ(::stat((root.path() / level).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << level;
  }
}

TEST_F(DashboardImagePeerTest, LookupTable) {
  ASSERT_EQ(upload("image/png", kPng).status, 201u);
  fs::create_directories(folder() / "sub.png");
  std::ofstream(root.path() / "outside.png") << kPng;
  fs::create_symlink(root.path() / "outside.png", folder() / "link.png");
  const std::string notFound = message("Not found", 404);
  const std::string noRoute =
      R"({"code":"server_error","message":")" + std::string(kErrorHandlerClientText) + "\"}";
  struct Case {
    const char* what;
    std::string path;
    unsigned status;
    std::string body;
  };
  const std::string prefix = "/api/server/dashboard/images/";
  for (const auto& c : std::vector<Case>{
           {"not stored", prefix + "0000.png", 404, notFound},
           {"a folder", prefix + "sub.png", 404, notFound},
           {"a symlink out of the folder", prefix + "link.png", 404, notFound},
           {"outside the name's characters", prefix + "a_b.png", 404, noRoute},
           {"an encoded slash", prefix + "..%2Foutside.png", 400, ""},
           {"two dots", prefix + "..", 400, ""},  // refused before routing
       }) {
    SCOPED_TRACE(c.what);
    const CurlAnswer answer = curl("GET", c.path, {}, {"--path-as-is"});
    EXPECT_EQ(answer.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body);
    }
  }
}

TEST_F(DashboardImagePeerTest, BothRoutesAreGatedWhileTheRuntimeIsInactive) {
  runtimeActive = false;
  const std::string gate =
      R"({"code":"runtime_inactive","message":")" + std::string(kRuntimeGateText) + "\"}";
  const CurlAnswer posted = upload("image/png", kPng);
  EXPECT_EQ(posted.status, 503u);
  EXPECT_EQ(posted.body, gate);
  const CurlAnswer fetched = curl("GET", "/api/server/dashboard/images/x.png");
  EXPECT_EQ(fetched.status, 503u);
  EXPECT_EQ(fetched.body, gate);
  EXPECT_FALSE(fs::exists(root.path() / "data" / "dashboard-images"))
      << "no handler ran, so the folder was never made";
}

class DashboardImageQuotaPeerTest : public DashboardImagePeerTest {
 public:
  DashboardImageQuotaPeerTest() {
    imageQuota.maxImages = 2;
    imageQuota.maxBytes = 1 << 20;
  }
};

TEST_F(DashboardImageQuotaPeerTest, AFullFolderRefusesBeforeTheBodyIsRead) {
  const std::string full = message("Image storage is full", 507);
  EXPECT_EQ(upload("image/png", kPng).status, 201u);
  EXPECT_EQ(upload("image/png", kPng).status, 201u);
  // The answer comes before the body: curl sends "Expect: 100-continue" for a large one and
  // gets the refusal in its place.
  const CurlAnswer refused = upload("image/png", kPng + std::string(5u << 20, 'x'));
  EXPECT_EQ(refused.status, 507u);
  EXPECT_EQ(refused.body, full) << "the client is told why";
  EXPECT_EQ(stored().size(), 2u);
  // The byte limit counts too: one image that fills the megabyte.
  fs::remove_all(folder());
  EXPECT_EQ(upload("image/png", kPng + std::string(1 << 20, 'x')).status, 201u);
  EXPECT_EQ(upload("image/png", kPng).status, 507u);
}

}  // namespace
}  // namespace mx::http
