#pragma once

// The upload form of a simulated Tolvex node: a strict multipart/form-data body read from the
// file the web server spooled it to. The image part is streamed to a temporary file while its
// SHA-256 is computed; only the few small text fields the upload needs are kept.

#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct TolvexUploadParts {
  bool hasFile = false;
  std::string fileName;          // filename parameter of the "webUpgradeFile" part
  std::string uploadFileText;    // "uploadfile"
  std::string declaredFileName;  // "ov_filename"
  std::string declaredSha256;    // "ov_sha256"
  std::string sha256;            // lower-case hex of the stored image
  uint64_t sizeBytes = 0;
};

struct MultipartPartHeaders {
  std::string name;
  std::string filename;
  std::string contentType;
};

// Takes a view of part bytes; false refuses them and stops the parse.
using MultipartSink = std::function<bool(std::string_view)>;

class MultipartFileReader {
 public:
  static constexpr std::size_t kBlockSize = 65536;
  // Boundary and part-header lines longer than this are refused: a body of one endless
  // line would otherwise be held in memory whole.
  static constexpr std::size_t kMaxLineBytes = 8192;

  MultipartFileReader(const std::string& path, std::string boundary);
  bool isOpen() const { return in_.is_open(); }

  void fill();
  bool readLine(std::string& line, std::string& error);
  bool expectFirstBoundary(std::string& error);
  // `partFollows` is false when the closing line was met.
  bool readPartHeaders(MultipartPartHeaders& headers, bool& partFollows, std::string& error);
  // `lastPart` is true when the part ended with the closing delimiter.
  bool streamPartBody(const MultipartSink& sink, bool& lastPart, std::string& error);

 private:
  std::ifstream in_;
  std::string boundary_;
  std::string delimiter_;  // CR LF "--" boundary
  std::string buffer_;
  bool eof_ = false;
};

// Streaming SHA-256; invalid once the digest context fails.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  bool valid() const { return valid_; }
  bool update(std::string_view bytes);
  // Lower-case hex, or empty when the hasher is not valid or the digest fails.
  std::string finalHex();

 private:
  void* context_ = nullptr;  // EVP_MD_CTX, kept out of this header
  bool valid_ = false;
};

std::optional<std::string> extractMultipartBoundary(std::string_view contentType);
void parseContentDisposition(std::string_view value, std::string& name, std::string& filename);

// Creates or truncates `tempFilePath` only when an image part is met and removes nothing.
// On false `error` says why and `parts` must not be used.
bool parseMultipartFormDataFile(const std::string& contentType, const std::string& bodyPath,
                                const std::string& tempFilePath, TolvexUploadParts& parts,
                                std::string& error);

// The C library's white space (space, tab, LF, VT, FF, CR) off both ends.
std::string trimWhitespace(std::string_view text);
std::string toLowerAscii(std::string_view text);
