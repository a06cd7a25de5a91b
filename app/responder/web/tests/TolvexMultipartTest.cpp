/*
 * Tests the parser that takes a spooled multipart upload apart: the image part is streamed to a
 * temporary file and hashed on the way, the known text fields are kept in memory. The two header
 * helpers, for the boundary and the disposition, are tested on plain strings. The other tests
 * write a body into a folder of their own and run the parser on that file through the fixture's
 * parse. They then compare the collected parts, the stored image or the exact error text.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Sha256.h"
#include "TolvexMultipart.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kType = "multipart/form-data; boundary=XyZ";

// One part with its headers and the blank line that ends them. A caller can add header lines by
// putting a line break into the disposition.
std::string part(const std::string& disposition, const std::string& content) {
  return "Content-Disposition: form-data; " + disposition + "\r\n\r\n" + content;
}

// "--XyZ\r\n" + the parts joined by delimiters + the closing delimiter.
std::string form(const std::vector<std::string>& parts, const std::string& tail = "--\r\n") {
  std::string body = "--XyZ\r\n";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    body += parts[i];
    // The line break before a delimiter belongs to the delimiter and not to the part's content.
    // The tail replaces what follows the last boundary, which lets a test end the body in unusual
    // ways.
    body += i + 1 < parts.size() ? "\r\n--XyZ\r\n" : "\r\n--XyZ" + tail;
  }
  if (parts.empty()) body += "--XyZ--\r\n";
  return body;
}

class TolvexMultipartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's files.
    folder = fs::temp_directory_path() /
             ("mx-multipart-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier process with the same id would let a stale image pass for a new
    // one.
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }

  // The temporary stream is closed at the end of its statement, so the whole body is on disk
  // before the parser opens it. Parts and error are reset for each call, since the table tests
  // call this many times in one fixture; an image file from an earlier call stays.
  bool parse(const std::string& body, const std::string& type = kType) {
    std::ofstream(folder / "body", std::ios::binary) << body;
    parts = {};
    error.clear();
    return parseMultipartFormDataFile(type, (folder / "body").string(), temp(), parts, error);
  }
  std::string temp() const { return (folder / "image.tmp").string(); }
  std::string image() const {
    std::ifstream in(temp(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

  fs::path folder;
  TolvexUploadParts parts;
  std::string error;
};

TEST(TolvexMultipartBoundary, ContentTypeForms) {
  struct Case {
    const char* contentType;
    std::optional<std::string> boundary;
  };
  // Spaces and one pair of quotes around the value are removed, its case is kept. An empty
  // boundary counts as none, and so does one on a type that is not multipart/form-data.
  const Case cases[] = {
      {"multipart/form-data; boundary=AbC", "AbC"},
      {"Multipart/Form-Data; BOUNDARY=AbC", "AbC"},      // parameter name in capitals, case kept
      {"multipart/form-data; boundary=\"a;b\"", "\"a"},  // ";" ends it even inside quotes
      {"multipart/form-data; boundary=\"q b\"", "q b"},
      {"multipart/form-data; boundary= spaced ; charset=x", "spaced"},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"text/plain; boundary=abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extractMultipartBoundary(c.contentType), c.boundary) << c.contentType;
  }
}

TEST(TolvexMultipartDisposition, PiecesAndQuotes) {
  struct Case {
    const char* value;
    const char* name;
    const char* filename;
  };
  // Names are compared without regard to case, and a repeated parameter keeps its last value. The
  // extended "filename*" is not taken for a filename, and a backslash inside quotes stays in the
  // value.
  const Case cases[] = {
      {"form-data; name=\"webUpgradeFile\"; filename=\"fw.bin\"", "webUpgradeFile", "fw.bin"},
      {"form-data; NAME = plain ; Filename=\"a b\"", "plain", "a b"},
      {"form-data; name=\"a;b\"", "\"a", ""},  // split at the ";" inside the quotes
      {"form-data; name=\"x\"; filename*=UTF-8''y.bin", "x", ""},
      {"form-data; name=one; name=two", "two", ""},
      {"form-data; name=\"back\\\"slash\"", "back\\\"slash", ""},
  };
  for (const Case& c : cases) {
    std::string name, filename;
    parseContentDisposition(c.value, name, filename);
    EXPECT_EQ(name, c.name) << c.value;
    EXPECT_EQ(filename, c.filename) << c.value;
  }
}

TEST_F(TolvexMultipartTest, ImageAndFieldsOfTheDeviceClient) {
  // The length is given because the bytes contain a zero. It stops after the literal's last CR, so
  // the image ends in a CR directly before the CR LF of the delimiter; that extra CR belongs to
  // the image.
  const std::string bytes("\x00\x01\r\n--Xy-not\r\n--\xff\r\n", 18);  // delimiter prefixes
  ASSERT_TRUE(parse(form({
      part("name=\"webUpgradeFile\"; filename=\"fw.bin\"\r\nContent-Type: application/octet-stream",
           bytes),
      part("name=\"uploadfile\"\r\nContent-Type: text/plain", "Start Upgrade"),
      part("name=\"ov_filename\"", " ../a.bin "),
      part("name=\"ov_sha256\"", "ABC"),
  }))) << error;
  EXPECT_TRUE(parts.hasFile);
  EXPECT_EQ(parts.fileName, "fw.bin");
  EXPECT_EQ(parts.uploadFileText, "Start Upgrade");
  // Leading "../" and the spaces come through untouched, so whoever uses this name has to check
  // it.
  EXPECT_EQ(parts.declaredFileName, " ../a.bin ");  // raw bytes, no trimming
  EXPECT_EQ(parts.declaredSha256, "ABC");
  EXPECT_EQ(parts.sizeBytes, bytes.size());
  EXPECT_EQ(parts.sha256, sha256Hex(bytes));
  EXPECT_EQ(image(), bytes);
}

// An image larger than several read blocks, with delimiter prefixes placed across the block
// edges, is stored byte for byte and hashed over exactly those bytes.
TEST_F(TolvexMultipartTest, LargeImageAcrossBlocks) {
  std::string bytes;
  // Ends a little past three blocks, so the image is not a whole number of blocks long.
  for (int i = 0; bytes.size() < 3 * MultipartFileReader::kBlockSize + 100; ++i) {
    bytes += char(i * 31);
    if (i % 9000 == 0) bytes += "\r\n--XyZ"[i % 7];
    if (bytes.size() % MultipartFileReader::kBlockSize > MultipartFileReader::kBlockSize - 8) {
      bytes += "\r\n--Xy";
    }
  }
  ASSERT_TRUE(parse(form({part("name=\"webUpgradeFile\"", bytes)}))) << error;
  EXPECT_EQ(parts.sizeBytes, bytes.size());
  EXPECT_EQ(parts.sha256, sha256Hex(bytes));
  EXPECT_EQ(parts.fileName, "");
  EXPECT_EQ(image(), bytes);
}

TEST_F(TolvexMultipartTest, AcceptedBodies) {
  const std::string field64k(65536, 'a');
  struct Case {
    const char* what;
    std::string body;
    bool hasFile;
    std::size_t uploadFileSize;
  };
  // Only the size of the text is compared, which is enough to tell the outcomes apart: for the
  // repeated field, 2 means "ab" alone, where the first value would give 5 and both together 7.
  // The field of 65,536 bytes is the largest accepted; the refused bodies below include one byte
  // more.
  const Case cases[] = {
      {"no part at all", "--XyZ\r\n--XyZ--\r\n", false, 0},
      {"only text fields", form({part("name=\"uploadfile\"", "Start Upgrade")}), false, 13},
      {"first line ends in a bare LF",
       "--XyZ\n" + part("name=\"webUpgradeFile\"", "x") + "\r\n--XyZ--\r\n", true, 0},
      {"end of file right after the closing \"--\"",
       form({part("name=\"webUpgradeFile\"", "x")}, "--"), true, 0},
      {"bytes after the closing delimiter are never read",
       form({part("name=\"webUpgradeFile\"", "x")}, "--garbage"), true, 0},
      {"text field of 65,536 bytes", form({part("name=\"uploadfile\"", field64k)}), false, 65536},
      {"unknown fields skipped whatever their size",
       form({part("name=\"other\"", std::string(200000, 'b')), part("name=\"uploadfile\"", "u")}),
       false, 1},
      {"header lines without a colon and unknown headers ignored",
       "--XyZ\r\nX-Odd: 1\r\nnonsense\r\n" + part("name=\"uploadfile\"", "u") + "\r\n--XyZ--",
       false, 1},
      {"a repeated text field keeps its last value",
       form({part("name=\"uploadfile\"", "first"), part("name=\"uploadfile\"", "ab")}), false, 2},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(parse(c.body)) << c.what << ": " << error;
    EXPECT_EQ(parts.hasFile, c.hasFile) << c.what;
    EXPECT_EQ(parts.uploadFileText.size(), c.uploadFileSize) << c.what;
  }
}

TEST_F(TolvexMultipartTest, RefusedBodies) {
  struct Case {
    const char* what;
    std::string body;
    std::string error;
    // Used by each row that does not name a type of its own.
    std::string contentType = kType;
  };
  const std::string image = part("name=\"webUpgradeFile\"", "x");
  // The first boundary line may end in a bare LF, but a later delimiter counts only after CR LF;
  // otherwise it is content, and the end of the file comes before any closing boundary. After a
  // delimiter exactly two bytes decide, CR LF or "--", so even a space is refused. An overlong
  // first line is reported as too long before it is compared with the boundary.
  const Case cases[] = {
      {"no boundary", form({image}), "Content-Type must be multipart/form-data with boundary",
       "multipart/form-data"},
      {"first line is the closing delimiter", "--XyZ--\r\n", "Multipart boundary not found"},
      {"preamble", "hello\r\n" + form({image}), "Multipart boundary not found"},
      {"spaces after the first boundary", "--XyZ \r\n" + image + "\r\n--XyZ--",
       "Multipart boundary not found"},
      {"empty body", "", "Malformed multipart body (unexpected end of file)"},
      {"end of file in the part headers", "--XyZ\r\nContent-Disposition: form-data",
       "Malformed multipart body (unexpected end of file)"},
      {"later delimiter after a bare LF", "--XyZ\n" + image + "\n--XyZ--",
       "Malformed multipart body (closing boundary not found)"},
      {"spaces after a delimiter", "--XyZ\r\n" + image + "\r\n--XyZ  \r\n",
       "Malformed multipart body (unexpected boundary suffix)"},
      {"end of file right after a delimiter", "--XyZ\r\n" + image + "\r\n--XyZ",
       "Malformed multipart body (boundary suffix missing)"},
      {"one byte after a delimiter", "--XyZ\r\n" + image + "\r\n--XyZ-",
       "Malformed multipart body (boundary suffix missing)"},
      {"second image part", form({image, image}), "duplicate multipart field 'webUpgradeFile'"},
      {"text field of 65,537 bytes", form({part("name=\"ov_sha256\"", std::string(65537, 'f'))}),
       "multipart form field too large"},
      {"boundary line over 8 KiB", "--XyZ" + std::string(9000, 'x') + "\r\n",
       "Malformed multipart body (line too long)"},
      {"header line over 8 KiB without a line end", "--XyZ\r\nX-Long: " + std::string(100000, 'h'),
       "Malformed multipart body (line too long)"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(parse(c.body, c.contentType)) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
  }
}

TEST_F(TolvexMultipartTest, LineCapBoundary) {
  // A part-header line of exactly 8 KiB is read; one byte more is refused.
  const std::string header = "X-Pad: ";
  // "X-Pad: " is 7 bytes long, so the line has exactly kMaxLineBytes; the CR LF after it is not
  // counted.
  const std::string fits = header + std::string(MultipartFileReader::kMaxLineBytes - 7, 'p');
  EXPECT_TRUE(parse("--XyZ\r\n" + fits + "\r\n" + part("name=\"uploadfile\"", "u") + "\r\n--XyZ--"))
      << error;
  EXPECT_FALSE(
      parse("--XyZ\r\n" + fits + "p\r\n" + part("name=\"uploadfile\"", "u") + "\r\n--XyZ--"));
  EXPECT_EQ(error, "Malformed multipart body (line too long)");
}

TEST_F(TolvexMultipartTest, FileErrors) {
  EXPECT_FALSE(
      parseMultipartFormDataFile(kType, (folder / "missing").string(), temp(), parts, error));
  EXPECT_EQ(error, "failed to open multipart body file");

  std::ofstream(folder / "body", std::ios::binary) << form({part("name=\"webUpgradeFile\"", "x")});
  // The body is valid here, so the error comes from the image path: its folder does not exist and
  // the parser does not create it.
  EXPECT_FALSE(parseMultipartFormDataFile(kType, (folder / "body").string(),
                                          (folder / "no" / "such" / "image").string(), parts,
                                          error));
  EXPECT_EQ(error, "failed to open temp upload file");
}

TEST_F(TolvexMultipartTest, TempFileOnlyForAnImagePart) {
  ASSERT_TRUE(parse(form({part("name=\"uploadfile\"", "Start Upgrade")})));
  // Checked before the next parse, which does create the file.
  EXPECT_FALSE(fs::exists(temp()));
  // A refused body leaves the temporary file to the caller.
  EXPECT_FALSE(parse("--XyZ\r\n" + part("name=\"webUpgradeFile\"", "partial")));
  EXPECT_TRUE(fs::exists(temp()));
}

}  // namespace
