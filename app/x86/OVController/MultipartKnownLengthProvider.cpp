#include "MultipartKnownLengthProvider.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "MonotonicClock.h"

namespace {

constexpr std::string_view kCrLf = "\r\n";

// Quote, CR and LF inside a quoted name, as HTML form submission writes them.
std::string quotedFormValue(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

bool MultipartKnownLengthProvider::writeBodyBytes(uint64_t offset, uint64_t length,
                                                  std::vector<char>& buffer, const Sink& sink) {
  auto segment = std::find_if(segments.begin(), segments.end(), [&](const MultipartSegment& s) {
    return s.offset <= offset && offset < s.offset + s.length;
  });
  if (segment == segments.end()) return false;
  uint64_t local = offset - segment->offset;
  size_t n = static_cast<size_t>(
      std::min<uint64_t>({length, segment->length - local, uint64_t{kMaxPieceBytes}}));
  if (segment->path.empty()) return sink(segment->text.data() + local, n);

  std::ifstream& file = *segment->stream;
  file.clear();
  file.seekg(static_cast<std::streamoff>(local), std::ios::beg);
  if (file.fail()) return false;
  if (buffer.size() < n) buffer.resize(n);
  file.read(buffer.data(), static_cast<std::streamsize>(n));
  std::streamsize got = file.gcount();
  // A file that shrank since its size was taken cannot fill the announced length.
  if (got <= 0) return false;
  return sink(buffer.data(), static_cast<size_t>(got));
}

MultipartBodyBuilder::MultipartBodyBuilder(std::string boundary) : boundary(std::move(boundary)) {
  provider.contentType = "multipart/form-data; boundary=" + this->boundary;
}

void MultipartBodyBuilder::appendMemory(std::string text) {
  if (text.empty()) return;
  MultipartSegment segment;
  segment.offset = provider.totalLength;
  segment.length = text.size();
  segment.text = std::move(text);
  provider.totalLength += segment.length;
  provider.segments.push_back(std::move(segment));
}

void MultipartBodyBuilder::appendPartHeader(std::string_view name, std::string_view filename,
                                            std::string_view contentType) {
  std::string header = "--" + boundary + std::string(kCrLf);
  header += "Content-Disposition: form-data; name=" + quotedFormValue(name);
  if (!filename.empty()) header += "; filename=" + quotedFormValue(filename);
  header += kCrLf;
  if (!contentType.empty()) {
    header += "Content-Type: ";
    header += contentType;
    header += kCrLf;
  }
  header += kCrLf;
  appendMemory(std::move(header));
}

void MultipartBodyBuilder::addMemoryPart(std::string_view name, std::string_view filename,
                                         std::string_view contentType,
                                         std::span<const uint8_t> data) {
  appendPartHeader(name, filename, contentType);
  appendMemory(std::string(data.begin(), data.end()));
  appendMemory(std::string(kCrLf));
}

bool MultipartBodyBuilder::addFilePart(std::string_view name, std::string_view filename,
                                       std::string_view contentType,
                                       const std::filesystem::path& path) {
  std::error_code error;
  uint64_t size = std::filesystem::file_size(path, error);
  if (error) return false;
  auto stream = std::make_shared<std::ifstream>(path, std::ios::binary);
  if (!stream->is_open()) return false;

  appendPartHeader(name, filename, contentType);
  MultipartSegment segment;
  segment.offset = provider.totalLength;
  segment.length = size;
  segment.path = path;
  segment.stream = std::move(stream);
  provider.totalLength += size;
  provider.segments.push_back(std::move(segment));
  appendMemory(std::string(kCrLf));
  return true;
}

MultipartKnownLengthProvider MultipartBodyBuilder::finish() {
  appendMemory("--" + boundary + "--" + std::string(kCrLf));
  return std::move(provider);
}

std::string makeMultipartBoundary() {
  return "MarlixTolvexBoundary" + std::to_string(monotonicNanos());
}

std::optional<MultipartKnownLengthProvider> makeMultipartProvider(
    const std::vector<tolvex::IHttpClient::MultipartPart>& parts, const std::string& boundary) {
  MultipartBodyBuilder builder(boundary);
  for (const auto& part : parts) {
    if (!part.filePath.empty()) {
      if (!builder.addFilePart(part.name, part.filename, part.contentType, part.filePath)) {
        return std::nullopt;
      }
    } else {
      builder.addMemoryPart(part.name, part.filename, part.contentType, part.data);
    }
  }
  return builder.finish();
}
