#pragma once

// What a streamed route gets once its body has been read: the parts of a multipart form (or
// the one raw body), each ignored, refused, kept as short text or spooled to a file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace mx::http::core {

struct PartHeader {
  std::string fieldName;     // Content-Disposition "name"
  std::string fileName;      // Content-Disposition "filename", as sent
  std::string contentType;   // the part's Content-Type, whole
  bool hasFileName = false;  // a "filename" parameter was present (perhaps empty)
};

// What to do with one part, decided on the handler thread when its header has arrived.
struct PartDecision {
  enum Kind { Ignore, Refuse, Spool, KeepText };
  Kind kind = Ignore;
  std::filesystem::path path;  // Spool: the file to write (created or truncated)
  std::uint64_t maxBytes = 0;  // Spool and KeepText: the most bytes taken
  // Spool: told on the spool writer's thread whether the file could be opened.
  std::function<void(bool opened)> onOpened;

  static PartDecision ignore() { return {}; }
  static PartDecision refuse() { return {Refuse, {}, 0, {}}; }
  static PartDecision spool(std::filesystem::path file, std::uint64_t limit) {
    return {Spool, std::move(file), limit, {}};
  }
  static PartDecision keepText(std::uint64_t limit) { return {KeepText, {}, limit, {}}; }
};

// Owns a spooled file: deletes it when destroyed, unless release() handed it on.
class SpoolFile {
 public:
  SpoolFile() = default;
  explicit SpoolFile(std::filesystem::path path) : path_(std::move(path)) {}
  SpoolFile(SpoolFile&& other) noexcept;
  SpoolFile& operator=(SpoolFile&& other) noexcept;
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;
  ~SpoolFile();

  const std::filesystem::path& path() const { return path_; }
  bool empty() const { return path_.empty(); }
  // The caller owns the file from here.
  std::filesystem::path release();

 private:
  void remove();
  std::filesystem::path path_;
};

struct UploadPart {
  PartHeader header;
  PartDecision::Kind kind = PartDecision::Ignore;
  SpoolFile file;            // Spool: the written file; empty when it was too large
  std::string text;          // KeepText: the content; empty when it was too large
  std::uint64_t bytes = 0;   // bytes written or kept; 0 once too large
  bool tooLarge = false;     // more than the decision's limit arrived
  bool writeFailed = false;  // the file could not be opened or written
};

struct UploadLimits {
  std::size_t partHeaderBytes = 8 * 1024;
  std::size_t maxParts = 32;
  std::size_t textPartBytes = 64 * 1024;  // the most a KeepText part may keep
  std::size_t bufferBytes = 256 * 1024;   // one read buffer; two per upload
};

struct UploadResult {
  // How the body read as a form. A raw body is always Ok.
  enum class Reader { Ok, NotMultipart, Malformed };
  Reader reader = Reader::Ok;
  std::vector<UploadPart> parts;  // a raw body: exactly one part
};

}  // namespace mx::http::core
