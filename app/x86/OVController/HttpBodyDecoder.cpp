#include "HttpBodyDecoder.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace {

// Longest chunk-size or trailer line, and all trailer lines together.
constexpr size_t kMaxChunkLineBytes = 4096;
constexpr uint64_t kMaxTrailerBytes = 16384;
constexpr size_t kInflateBlockBytes = 16384;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string trimmedLower(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  std::string out(text.substr(begin, end - begin));
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

enum class InflateOutcome { Done, Corrupt, TooLarge };

// windowBits as zlib takes them: 15 + 16 gzip, 15 zlib, -15 raw deflate.
InflateOutcome inflateAll(std::string_view input, int windowBits, std::string& out) {
  z_stream stream{};
  if (inflateInit2(&stream, windowBits) != Z_OK) return InflateOutcome::Corrupt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  std::vector<char> block(kInflateBlockBytes);
  InflateOutcome outcome = InflateOutcome::Corrupt;
  for (;;) {
    stream.next_out = reinterpret_cast<Bytef*>(block.data());
    stream.avail_out = static_cast<uInt>(block.size());
    int rc = inflate(&stream, Z_NO_FLUSH);
    out.append(block.data(), block.size() - stream.avail_out);
    if (out.size() > kMaxDecodedBodyBytes) {
      outcome = InflateOutcome::TooLarge;
      break;
    }
    if (rc == Z_STREAM_END) {
      // A gzip body may hold several members one after the other.
      if (windowBits > 15 && stream.avail_in > 0 && inflateReset(&stream) == Z_OK) continue;
      outcome = InflateOutcome::Done;
      break;
    }
    // Z_BUF_ERROR with input left means no progress is possible; without input the data ended
    // before the stream did.
    if (rc != Z_OK) break;
  }
  inflateEnd(&stream);
  return outcome;
}

bool decodeOne(const std::string& coding, std::string_view input, std::string& out,
               std::string& error) {
  InflateOutcome outcome;
  if (coding == "gzip" || coding == "x-gzip") {
    outcome = inflateAll(input, 15 + 16, out);
  } else if (coding == "deflate") {
    // "deflate" means zlib-wrapped data, but some servers send the raw stream.
    outcome = inflateAll(input, 15, out);
    if (outcome == InflateOutcome::Corrupt) {
      out.clear();
      outcome = inflateAll(input, -15, out);
    }
  } else {
    error = "unsupported content encoding '" + coding + "'";
    return false;
  }
  if (outcome == InflateOutcome::TooLarge) {
    error = "decoded " + coding + " body too large";
    return false;
  }
  if (outcome != InflateOutcome::Done) {
    error = "corrupt " + coding + " body";
    return false;
  }
  return true;
}

}  // namespace

ChunkedBodyDecoder::State ChunkedBodyDecoder::state() const {
  if (step == Step::Done) return State::Complete;
  if (step == Step::Error) return State::Malformed;
  return State::NeedMore;
}

bool ChunkedBodyDecoder::takeLine(std::string_view& bytes) {
  size_t lf = bytes.find('\n');
  size_t take = lf == std::string_view::npos ? bytes.size() : lf + 1;
  line.append(bytes.substr(0, take));
  bytes.remove_prefix(take);
  if (line.size() > kMaxChunkLineBytes) {
    step = Step::Error;
    return false;
  }
  if (lf == std::string_view::npos) return false;
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

void ChunkedBodyDecoder::finishSizeLine() {
  uint64_t size = 0;
  size_t digits = 0;
  while (digits < line.size() && hexValue(line[digits]) >= 0) {
    if (digits == 16) {
      step = Step::Error;
      return;
    }
    size = size * 16 + static_cast<uint64_t>(hexValue(line[digits]));
    ++digits;
  }
  // After the digits only blanks and chunk extensions may follow.
  size_t rest = digits;
  while (rest < line.size() && (line[rest] == ' ' || line[rest] == '\t')) ++rest;
  if (digits == 0 || (rest < line.size() && line[rest] != ';')) {
    step = Step::Error;
    return;
  }
  remaining = size;
  step = size == 0 ? Step::Trailer : Step::Data;
}

ChunkedBodyDecoder::State ChunkedBodyDecoder::feed(std::string_view bytes) {
  while (!bytes.empty() && step != Step::Done && step != Step::Error) {
    switch (step) {
      case Step::SizeLine:
        if (!takeLine(bytes)) break;
        finishSizeLine();
        line.clear();
        break;
      case Step::Data: {
        size_t take = static_cast<size_t>(std::min<uint64_t>(remaining, bytes.size()));
        if (decoded.size() + take > kMaxDecodedBodyBytes) {
          step = Step::Error;
          break;
        }
        decoded.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        remaining -= take;
        if (remaining == 0) step = Step::DataEnd;
        break;
      }
      case Step::DataEnd:
        if (!takeLine(bytes)) break;
        step = line.empty() ? Step::SizeLine : Step::Error;
        line.clear();
        break;
      case Step::Trailer:
        if (!takeLine(bytes)) break;
        trailerBytes += line.size() + 2;
        if (line.empty()) {
          step = Step::Done;
        } else if (trailerBytes > kMaxTrailerBytes) {
          step = Step::Error;
        }
        line.clear();
        break;
      case Step::Done:
      case Step::Error:
        break;
    }
  }
  return state();
}

std::optional<std::string> decodeContentEncoding(std::string_view encoding, std::string_view body,
                                                 std::string& error) {
  // Empty and "identity" entries change nothing and cost nothing; every real coding costs a
  // pass over a body that may have grown to the decoded limit.
  std::vector<std::string> codings;
  size_t start = 0;
  while (start <= encoding.size()) {
    size_t comma = encoding.find(',', start);
    if (comma == std::string_view::npos) comma = encoding.size();
    std::string coding = trimmedLower(encoding.substr(start, comma - start));
    start = comma + 1;
    if (coding.empty() || coding == "identity") continue;
    if (codings.size() == kMaxContentCodings) {
      error = "more than " + std::to_string(kMaxContentCodings) + " content codings";
      return std::nullopt;
    }
    codings.push_back(std::move(coding));
  }
  // Codings are listed in the order they were applied.
  std::string current(body);
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    std::string decoded;
    if (!decodeOne(*it, current, decoded, error)) return std::nullopt;
    current = std::move(decoded);
  }
  return current;
}
