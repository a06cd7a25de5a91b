/*
 * Takes a spooled multipart/form-data body apart into one stored image and three short text
 * fields. parseMultipartFormDataFile gets the boundary from the content type, then alternates
 * between a part's header lines and its body until the closing boundary. The reader consumes one
 * shared buffer from the front and refills it from the file, so its methods have to be called in
 * that order. Body bytes go to a sink that either writes and hashes them or gathers text.
 */
#include "TolvexMultipart.h"

#include <openssl/evp.h>

#include <cctype>

namespace {

constexpr std::size_t kMaxTextFieldBytes = 65536;

bool isCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isQuoted(std::string_view text) {
  return text.size() >= 2 && text.front() == '"' && text.back() == '"';
}

}  // namespace

std::string trimWhitespace(std::string_view text) {
  while (!text.empty() && isCSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isCSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string toLowerAscii(std::string_view text) {
  std::string lower(text);
  // The cast matters: a byte above 127 held in a signed char would reach std::tolower as a
  // negative value, which is undefined.
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

std::optional<std::string> extractMultipartBoundary(std::string_view contentType) {
  const std::string lower = toLowerAscii(contentType);
  if (lower.size() < 19 || lower.find("multipart/form-data") == std::string::npos) {
    return std::nullopt;
  }
  const std::size_t key = lower.find("boundary=");
  if (key == std::string::npos) return std::nullopt;
  // The offset found in the lowered copy fits the original because lowering keeps the length.
  // Taking the value from the original preserves its case, which must match the body byte for
  // byte: `boundary="AbC"; x=1` is cut at the semicolon, unquoted and returned as `AbC`.
  std::string_view value = contentType.substr(key + 9);
  value = value.substr(0, value.find(';'));
  std::string boundary = trimWhitespace(value);
  if (isQuoted(boundary)) boundary = boundary.substr(1, boundary.size() - 2);
  if (boundary.empty()) return std::nullopt;
  return boundary;
}

// Walks the pieces between semicolons; a piece without `=`, such as `form-data`, is skipped. An
// output keeps its former value when its parameter is absent, and the last of a repeated parameter
// wins.
void parseContentDisposition(std::string_view value, std::string& name, std::string& filename) {
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find(';', start);
    if (end == std::string_view::npos) end = value.size();
    const std::string piece = trimWhitespace(value.substr(start, end - start));
    start = end + 1;
    const std::size_t equals = piece.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = toLowerAscii(trimWhitespace(std::string_view(piece).substr(0, equals)));
    std::string text = trimWhitespace(std::string_view(piece).substr(equals + 1));
    if (isQuoted(text)) text = text.substr(1, text.size() - 2);
    if (key == "name") {
      name = std::move(text);
    } else if (key == "filename") {
      filename = std::move(text);
    }
  }
}

Sha256Hasher::Sha256Hasher() {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  context_ = context;
  valid_ = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

bool Sha256Hasher::update(std::string_view bytes) {
  if (!valid_) return false;
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size()) != 1) {
    valid_ = false;
  }
  return valid_;
}

std::string Sha256Hasher::finalHex() {
  if (!valid_) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  valid_ = false;  // a context is finished once
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest, &size) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

MultipartFileReader::MultipartFileReader(const std::string& path, std::string boundary)
    : in_(path, std::ios::binary),
      boundary_(std::move(boundary)),
      delimiter_("\r\n--" + boundary_) {}

// Appends up to one block behind the bytes already buffered, then shrinks the buffer to what was
// received. A file of exactly one block sets no end flag on the first read; the second, empty read
// then sets eof_.
void MultipartFileReader::fill() {
  const std::size_t old = buffer_.size();
  buffer_.resize(old + kBlockSize);
  in_.read(buffer_.data() + old, std::streamsize(kBlockSize));
  const std::size_t got = in_.gcount() > 0 ? std::size_t(in_.gcount()) : 0;
  buffer_.resize(old + got);
  if (got == 0 || in_.eof()) eof_ = true;
}

// Looks for the LF in the first 8194 bytes only, refilling until it is found, the window is full
// or the file ends. A bare LF ends a line as well as CR LF does.
bool MultipartFileReader::readLine(std::string& line, std::string& error) {
  // Room for the longest allowed line plus its CR LF.
  const std::size_t window = kMaxLineBytes + 2;
  std::size_t lf;
  while ((lf = std::string_view(buffer_).substr(0, window).find('\n')) == std::string::npos) {
    if (buffer_.size() >= window) {
      error = "Malformed multipart body (line too long)";
      return false;
    }
    if (eof_) {
      error = "Malformed multipart body (unexpected end of file)";
      return false;
    }
    fill();
  }
  line.assign(buffer_, 0, lf);
  buffer_.erase(0, lf + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // The window leaves room for a CR, so a line of 8193 bytes without one gets through it; this
  // check refuses it.
  if (line.size() > kMaxLineBytes) {
    error = "Malformed multipart body (line too long)";
    return false;
  }
  return true;
}

// The body has to open with the boundary line itself; text ahead of it is refused. Later
// boundaries are matched by streamPartBody together with the CR LF before them, which the first
// one lacks.
bool MultipartFileReader::expectFirstBoundary(std::string& error) {
  std::string line;
  if (!readLine(line, error)) return false;
  if (line != "--" + boundary_) {
    error = "Multipart boundary not found";
    return false;
  }
  return true;
}

bool MultipartFileReader::readPartHeaders(MultipartPartHeaders& headers, bool& partFollows,
                                          std::string& error) {
  partFollows = false;
  const std::string closing = "--" + boundary_ + "--";
  std::string line;
  while (true) {
    if (!readLine(line, error)) return false;
    if (line == closing) return true;
    if (line.empty()) {
      partFollows = true;
      return true;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = toLowerAscii(trimWhitespace(std::string_view(line).substr(0, colon)));
    const std::string value = trimWhitespace(std::string_view(line).substr(colon + 1));
    if (name == "content-disposition") {
      parseContentDisposition(value, headers.name, headers.filename);
    } else if (name == "content-type") {
      headers.contentType = value;
    }
  }
}

// Passes the bytes before the next delimiter to the sink in pieces and leaves the buffer at what
// follows the boundary line. An empty body never reaches the sink. With boundary `X` the delimiter
// has 5 bytes, so a 10-byte buffer without a match hands over 6 and keeps 4 for the next search.
bool MultipartFileReader::streamPartBody(const MultipartSink& sink, bool& lastPart,
                                         std::string& error) {
  lastPart = false;
  const std::size_t held = delimiter_.size() - 1;  // may be the start of a straddling delimiter
  std::size_t found;
  while (true) {
    if (buffer_.size() >= delimiter_.size() &&
        (found = buffer_.find(delimiter_)) != std::string::npos) {
      if (found > 0 && !sink(std::string_view(buffer_).substr(0, found))) {
        error = "failed to consume multipart data";
        return false;
      }
      break;
    }
    if (eof_) {
      error = "Malformed multipart body (closing boundary not found)";
      return false;
    }
    if (buffer_.size() > held) {
      const std::size_t count = buffer_.size() - held;
      if (!sink(std::string_view(buffer_).substr(0, count))) {
        error = "failed to consume multipart data";
        return false;
      }
      buffer_.erase(0, count);
    }
    fill();
  }
  buffer_.erase(0, found + delimiter_.size());
  // The two bytes that tell a closing delimiter from an ordinary one may not be buffered yet.
  while (buffer_.size() < 2) {
    if (eof_) {
      error = "Malformed multipart body (boundary suffix missing)";
      return false;
    }
    fill();
  }
  if (buffer_.compare(0, 2, "--") == 0) {
    buffer_.erase(0, 2);
    // The line end after the closing mark is optional and dropped only if already buffered; no
    // refill is made for it.
    if (buffer_.size() >= 2 && buffer_.compare(0, 2, "\r\n") == 0) buffer_.erase(0, 2);
    lastPart = true;
    return true;
  }
  if (buffer_.compare(0, 2, "\r\n") == 0) {
    buffer_.erase(0, 2);
    return true;
  }
  error = "Malformed multipart body (unexpected boundary suffix)";
  return false;
}

namespace {

bool storeImagePart(MultipartFileReader& reader, const MultipartPartHeaders& headers,
                    const std::string& tempFilePath, TolvexUploadParts& parts, bool& lastPart,
                    std::string& error) {
  // Checked before the open below, which would truncate the image already stored.
  if (parts.hasFile) {
    error = "duplicate multipart field 'webUpgradeFile'";
    return false;
  }
  std::ofstream out(tempFilePath, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) {
    error = "failed to open temp upload file";
    return false;
  }
  Sha256Hasher hasher;
  uint64_t count = 0;
  const auto imageSink = [&](std::string_view bytes) {
    if (bytes.empty()) return true;
    out.write(bytes.data(), std::streamsize(bytes.size()));
    // Only bytes the stream accepted are hashed and counted, so size and digest describe the same
    // data.
    if (!out.good() || !hasher.valid() || !hasher.update(bytes)) return false;
    count += bytes.size();
    return true;
  };
  const bool streamed = reader.streamPartBody(imageSink, lastPart, error);
  // Flushing brings a write error still hidden in the stream's buffer out before good() is checked
  // below.
  out.flush();
  if (!streamed) return false;
  if (!out.good()) {
    error = "failed to write upload file";
    return false;
  }
  parts.hasFile = true;
  parts.fileName = headers.filename;
  parts.sizeBytes = count;
  parts.sha256 = hasher.finalHex();
  if (parts.sha256.empty()) {
    error = "failed to compute sha256";
    return false;
  }
  return true;
}

bool readTextPart(MultipartFileReader& reader, const MultipartPartHeaders& headers,
                  TolvexUploadParts& parts, bool& lastPart, std::string& error) {
  std::string* target = nullptr;
  if (headers.name == "uploadfile") {
    target = &parts.uploadFileText;
  } else if (headers.name == "ov_filename") {
    target = &parts.declaredFileName;
  } else if (headers.name == "ov_sha256") {
    target = &parts.declaredSha256;
  }
  std::string value;
  bool tooLarge = false;
  const auto textSink = [&](std::string_view bytes) {
    if (target == nullptr) return true;  // a field nobody reads is dropped unseen
    // The limit holds for the sum of the pieces, as one value may arrive in several.
    if (value.size() + bytes.size() > kMaxTextFieldBytes) {
      tooLarge = true;
      return false;
    }
    value.append(bytes);
    return true;
  };
  if (!reader.streamPartBody(textSink, lastPart, error)) {
    // The reader reports a refusing sink in general terms; the flag puts the real cause in its
    // place.
    if (tooLarge) error = "multipart form field too large";
    return false;
  }
  // Stored only once complete; a repeated field replaces the earlier value.
  if (target != nullptr) *target = std::move(value);
  return true;
}

}  // namespace

// Returns at the closing boundary, so bytes after it are not looked at. A form without an image
// part also succeeds and leaves hasFile as it was, so the caller has to look at it.
bool parseMultipartFormDataFile(const std::string& contentType, const std::string& bodyPath,
                                const std::string& tempFilePath, TolvexUploadParts& parts,
                                std::string& error) {
  const std::optional<std::string> boundary = extractMultipartBoundary(contentType);
  if (!boundary) {
    error = "Content-Type must be multipart/form-data with boundary";
    return false;
  }
  MultipartFileReader reader(bodyPath, *boundary);
  if (!reader.isOpen()) {
    error = "failed to open multipart body file";
    return false;
  }
  if (!reader.expectFirstBoundary(error)) return false;
  MultipartPartHeaders headers;
  bool partFollows = false;
  if (!reader.readPartHeaders(headers, partFollows, error)) return false;
  while (partFollows) {
    bool lastPart = false;
    const bool ok = headers.name == "webUpgradeFile"
                        ? storeImagePart(reader, headers, tempFilePath, parts, lastPart, error)
                        : readTextPart(reader, headers, parts, lastPart, error);
    if (!ok) return false;
    if (lastPart) return true;
    // Fresh headers keep a part without its own name from inheriting the previous part's.
    headers = MultipartPartHeaders{};
    if (!reader.readPartHeaders(headers, partFollows, error)) return false;
  }
  return true;
}
