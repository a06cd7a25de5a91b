/*
 * Calls the response helpers directly, without a server, and checks the status, headers and body
 * they hand to the reply. Each call gets its own Captured, whose reply stores the response for the
 * checks that follow. Errors from 500 up must not show their text to the client, while those below
 * keep it. The last test covers the cleaning and joining of download file names.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "ApiResponse.h"
#include "CapturedLogLines.h"

namespace mx::http {
namespace {

// Captures what a helper hands to the reply.
struct Captured {
  std::optional<core::Response> response;
  // The lambda holds this, so a Captured must stay where it was built; a copy's reply would still
  // fill the original.
  core::Reply reply{[this](std::optional<core::Response> r) { response = std::move(r); }};
  // Reads from the descriptor's current position to the end, so a second call would return
  // nothing. The response must hold a file.
  std::string fileText() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(response->file->fd, buf, sizeof(buf))) > 0) out.append(buf, n);
    return out;
  }
};

TEST(ApiResponse, MsgHidesServerFailuresAndLogsThem) {
  struct Case {
    int status;
    std::string body;
    bool logged;
  };
  const std::string retry = std::string(kRetryText);
  // 499 and 500 sit on either side of the line between a message that is shown and one that is
  // replaced and logged.
  for (const auto& c : {Case{404, "{\"message\":\"Group not found\",\"status\":404}", false},
                        Case{499, "{\"message\":\"Group not found\",\"status\":499}", false},
                        Case{500, "{\"message\":\"" + retry + "\",\"status\":500}", true},
                        Case{503, "{\"message\":\"" + retry + "\",\"status\":503}", true}}) {
    // Made anew for each case, so the count below covers that case's lines alone.
    mx::test::CapturedLogLines logs;
    Captured out;
    response::msg(out.reply, c.status, "Group not found");
    ASSERT_TRUE(out.response);
    EXPECT_EQ(out.response->status, static_cast<unsigned>(c.status));
    EXPECT_EQ(out.response->body, c.body);
    EXPECT_EQ(out.response->headers.get("Content-Type"), "application/json");
    auto lines = logs.linesWith("Server HTTP request failed");
    EXPECT_EQ(lines.size(), c.logged ? 1u : 0u) << c.status;
    if (c.logged) {
      EXPECT_NE(lines[0].find("\"error_message\":\"Group not found\""), std::string::npos);
    }
  }
}

TEST(ApiResponse, JsonIsCompactSortedAndStrictUtf8) {
  Captured out;
  nlohmann::json body;
  // Inserted as b, then a, to show that the output is ordered by key and not by insertion.
  body["b"] = 1;
  body["a"] = "Straße";
  response::json(out.reply, 201, body);
  EXPECT_EQ(out.response->status, 201u);
  EXPECT_EQ(out.response->body, "{\"a\":\"Straße\",\"b\":1}");
  Captured bad;
  // These two bytes are not valid UTF-8, and serializing them throws instead of substituting other
  // characters.
  EXPECT_ANY_THROW(response::json(bad.reply, 200, nlohmann::json("\xff\xfe")));
}

TEST(ApiResponse, FileAnswersTheFileOr404) {
  auto dir = std::filesystem::temp_directory_path() / ("mx-api-resp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "empty.log").close();
  std::ofstream(dir / "a.log") << "line\n";
  Captured missing;
  response::file(missing.reply, dir / "none.log", "x.log");
  EXPECT_EQ(missing.response->status, 404u);
  EXPECT_EQ(missing.response->body, "File not found");
  Captured folder;
  // The folder exists but is not a file that can be sent, so it gets the same 404 as a missing
  // path.
  response::file(folder.reply, dir, "x.log");
  EXPECT_EQ(folder.response->status, 404u);
  Captured empty;
  response::file(empty.reply, dir / "empty.log", "session.log");
  EXPECT_EQ(empty.response->status, 200u);
  EXPECT_EQ(empty.response->headers.get("Content-Disposition"),
            "attachment; filename=\"session.log\"");
  EXPECT_EQ(empty.fileText(), "");
  Captured full;
  // Quotes and backslashes are escaped and CR and LF dropped, as a line break in the name would
  // end the header early.
  response::file(full.reply, dir / "a.log", "a\"b\\c\r\n.log");
  EXPECT_EQ(full.response->headers.get("Content-Disposition"),
            "attachment; filename=\"a\\\"b\\\\c.log\"");
  EXPECT_EQ(full.response->headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(full.fileText(), "line\n");
  std::filesystem::remove_all(dir);
}

TEST(ApiResponse, ExceptionTable) {
  Captured bad;
  response::exception(bad.reply, std::invalid_argument("name is required"));
  EXPECT_EQ(bad.response->status, 400u);
  EXPECT_EQ(bad.response->body, "{\"message\":\"name is required\",\"status\":400}");
  Captured failed;
  response::exception(failed.reply, std::runtime_error("disk full"));
  EXPECT_EQ(failed.response->status, 500u);
  EXPECT_EQ(failed.response->body.find("disk full"), std::string::npos);
}

TEST(MakeFtcFileName, NamePartsAndSuffix) {
  // 2024-01-31 23:59:59 UTC in 100 ns ticks.
  const std::int64_t ticks = 1706745599LL * 10'000'000 + 9'999'999;
  // The tick count is the very last one of its second, so the expected 235959 shows that the
  // fraction is cut off; rounding would give midnight of the next day.
  struct Case {
    std::string device;
    int fileId;
    std::string description;
    std::string suffix;
    std::string expected;
  };
  // A run of other characters becomes one underscore, so the two bytes of "ü" give "M_ller", and
  // such runs vanish at either end. A name left empty falls back to "Device" or "File". The suffix
  // keeps its letters behind a single dot: "tar.gz" gives ".targz" and ".." gives nothing.
  for (const auto& c : std::vector<Case>{
           {"Spot 1/A", 3, "Error log", ".txt", "Spot_1_A-FTCFile3-Error_log-20240131T235959Z.txt"},
           {"", 0, "", "", "Device-FTCFile0-File-20240131T235959Z"},
           {"d", 255, "-_ -", "tar.gz", "d-FTCFile255-File-20240131T235959Z.targz"},
           {"  x", 1, "a--b", "", "x-FTCFile1-a_b-20240131T235959Z"},
           {"M\xc3\xbcller", 2, "x", "..", "M_ller-FTCFile2-x-20240131T235959Z"},
       }) {
    EXPECT_EQ(makeFtcFileName(c.device, static_cast<std::uint8_t>(c.fileId), c.description,
                              c.suffix, ticks),
              c.expected);
  }
}

}  // namespace
}  // namespace mx::http
