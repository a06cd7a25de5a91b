#pragma once

// A multipart/form-data request body of known length, produced on demand: memory parts are
// held as bytes, file parts are read from the open file at the requested position, so large
// images go out without being loaded first.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "IHttpClient.h"

struct MultipartSegment {
  uint64_t offset = 0;  // position of the first byte in the body
  uint64_t length = 0;
  std::string text;            // bytes of a memory segment
  std::filesystem::path path;  // not empty exactly for a file segment
  std::shared_ptr<std::ifstream> stream;
};

struct MultipartKnownLengthProvider {
  // Largest piece one call writes, and the size of the transfer buffer.
  static constexpr size_t kMaxPieceBytes = 65536;
  using Sink = std::function<bool(const char* data, size_t length)>;

  std::string contentType;  // "multipart/form-data; boundary=..."
  uint64_t totalLength = 0;
  std::vector<MultipartSegment> segments;

  // Hands the body bytes at `offset` to `sink`: at most `length` and 64 KiB, never across a
  // segment end. False abandons the body: no segment holds the offset, a file read came back
  // empty, or the sink refused.
  bool writeBodyBytes(uint64_t offset, uint64_t length, std::vector<char>& buffer,
                      const Sink& sink);
};

// Lays the parts out one after the other and closes the body with `finish`.
class MultipartBodyBuilder {
 public:
  explicit MultipartBodyBuilder(std::string boundary);

  // An empty file name or content type leaves that parameter or line out.
  void addMemoryPart(std::string_view name, std::string_view filename, std::string_view contentType,
                     std::span<const uint8_t> data);
  // Queries the size and opens the file now; false when either fails.
  bool addFilePart(std::string_view name, std::string_view filename, std::string_view contentType,
                   const std::filesystem::path& path);
  MultipartKnownLengthProvider finish();

 private:
  void appendMemory(std::string text);
  void appendPartHeader(std::string_view name, std::string_view filename,
                        std::string_view contentType);

  std::string boundary;
  MultipartKnownLengthProvider provider;
};

// "MarlixTolvexBoundary" and the monotonic clock in nanoseconds.
std::string makeMultipartBoundary();

// The streamed body of a part list; nothing when a file part cannot be prepared.
std::optional<MultipartKnownLengthProvider> makeMultipartProvider(
    const std::vector<tolvex::IHttpClient::MultipartPart>& parts,
    const std::string& boundary = makeMultipartBoundary());
