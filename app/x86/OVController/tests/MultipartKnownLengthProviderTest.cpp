#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "MultipartKnownLengthProvider.h"

namespace {

using Part = tolvex::IHttpClient::MultipartPart;

class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    char pattern[] = "/tmp/marlix-multipart-XXXXXX";
    int fd = mkstemp(pattern);
    ::close(fd);
    path = pattern;
    std::ofstream(path, std::ios::binary) << content;
  }
  ~TempFile() { std::filesystem::remove(path); }
  std::filesystem::path path;
};

// The whole body as the library would pull it: from offset 0, asking for everything left.
std::string pullBody(MultipartKnownLengthProvider& provider, size_t* calls = nullptr) {
  std::vector<char> buffer(MultipartKnownLengthProvider::kMaxPieceBytes);
  std::string body;
  size_t count = 0;
  while (body.size() < provider.totalLength) {
    bool ok = provider.writeBodyBytes(body.size(), provider.totalLength - body.size(), buffer,
                                      [&](const char* data, size_t size) {
                                        body.append(data, size);
                                        return true;
                                      });
    ++count;
    if (!ok) break;
  }
  if (calls) *calls = count;
  return body;
}

TEST(MultipartKnownLengthProviderTest, LaysOutFileAndMemoryPartsInListOrder) {
  TempFile file("FILE-BYTES");
  std::vector<Part> parts;
  parts.emplace_back("image", "fw.bin", "application/octet-stream", file.path);
  parts.emplace_back("note", "", "", std::vector<uint8_t>{'h', 'i'});
  // A file path wins over bytes given alongside it.
  Part both("web", "w\"e\r\nb.img", "", file.path);
  both.data = {'I', 'G', 'N', 'O', 'R', 'E', 'D'};
  parts.push_back(both);
  parts.emplace_back("empty", "e.bin", "text/plain", std::vector<uint8_t>{});

  auto provider = makeMultipartProvider(parts, "BOUNDARY");
  ASSERT_TRUE(provider.has_value());
  const std::string expected =
      "--BOUNDARY\r\n"
      "Content-Disposition: form-data; name=\"image\"; filename=\"fw.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n"
      "\r\n"
      "FILE-BYTES\r\n"
      "--BOUNDARY\r\n"
      "Content-Disposition: form-data; name=\"note\"\r\n"
      "\r\n"
      "hi\r\n"
      "--BOUNDARY\r\n"
      "Content-Disposition: form-data; name=\"web\"; filename=\"w%22e%0D%0Ab.img\"\r\n"
      "\r\n"
      "FILE-BYTES\r\n"
      "--BOUNDARY\r\n"
      "Content-Disposition: form-data; name=\"empty\"; filename=\"e.bin\"\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "\r\n"
      "--BOUNDARY--\r\n";
  EXPECT_EQ(provider->contentType, "multipart/form-data; boundary=BOUNDARY");
  EXPECT_EQ(provider->totalLength, expected.size());
  EXPECT_EQ(pullBody(*provider), expected);

  uint64_t offset = 0;
  for (const auto& segment : provider->segments) {
    EXPECT_EQ(segment.offset, offset);
    EXPECT_EQ(!segment.path.empty(), segment.stream != nullptr);
    offset += segment.length;
  }
  EXPECT_EQ(offset, provider->totalLength);
}

TEST(MultipartKnownLengthProviderTest, PiecesStopAtSegmentEndsAnd64KiB) {
  TempFile file(std::string(1000000, 'f'));
  std::vector<Part> parts;
  parts.emplace_back("image", "big.bin", "", file.path);
  auto provider = makeMultipartProvider(parts, "B");
  ASSERT_TRUE(provider.has_value());
  const MultipartSegment& header = provider->segments.at(0);
  const MultipartSegment& content = provider->segments.at(1);
  ASSERT_EQ(content.length, 1000000u);

  std::vector<char> buffer(MultipartKnownLengthProvider::kMaxPieceBytes);
  size_t written = 0;
  char first = 0;
  auto sink = [&](const char* data, size_t size) {
    written = size;
    first = data[0];
    return true;
  };
  ASSERT_TRUE(provider->writeBodyBytes(content.offset, 200000, buffer, sink));
  EXPECT_EQ(written, 65536u);
  EXPECT_EQ(first, 'f');

  // A request that starts in the header ends at the header's end.
  ASSERT_TRUE(provider->writeBodyBytes(header.offset + 2, 200000, buffer, sink));
  EXPECT_EQ(written, header.length - 2);
  // The offset on a border belongs to the later segment.
  ASSERT_TRUE(provider->writeBodyBytes(content.offset + content.length, 10, buffer, sink));
  EXPECT_EQ(first, '\r');
  EXPECT_FALSE(provider->writeBodyBytes(provider->totalLength, 10, buffer, sink));

  size_t calls = 0;
  std::string body = pullBody(*provider, &calls);
  EXPECT_EQ(body.size(), provider->totalLength);
  EXPECT_GE(calls, 1000000u / 65536u + 3);

  // A sink that refuses abandons the body.
  EXPECT_FALSE(provider->writeBodyBytes(0, 10, buffer, [](const char*, size_t) { return false; }));
}

TEST(MultipartKnownLengthProviderTest, FilesThatCannotBeReadStopTheBody) {
  std::vector<Part> missing;
  missing.emplace_back("image", "x.bin", "", std::filesystem::path("/nonexistent/marlix/x.bin"));
  EXPECT_FALSE(makeMultipartProvider(missing, "B").has_value());

  std::vector<Part> directory;
  directory.emplace_back("image", "x.bin", "", std::filesystem::path("/tmp"));
  EXPECT_FALSE(makeMultipartProvider(directory, "B").has_value());

  // A file cut short after its size was taken cannot fill the announced length.
  TempFile file(std::string(100000, 'a'));
  std::vector<Part> parts;
  parts.emplace_back("image", "x.bin", "", file.path);
  auto provider = makeMultipartProvider(parts, "B");
  ASSERT_TRUE(provider.has_value());
  std::filesystem::resize_file(file.path, 10);
  std::string body = pullBody(*provider);
  EXPECT_LT(body.size(), provider->totalLength);
}

TEST(MultipartKnownLengthProviderTest, BoundaryCarriesTheClockReading) {
  std::string boundary = makeMultipartBoundary();
  ASSERT_EQ(boundary.rfind("MarlixTolvexBoundary", 0), 0u);
  std::string digits = boundary.substr(20);
  ASSERT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("-0123456789"), std::string::npos);
}

}  // namespace
