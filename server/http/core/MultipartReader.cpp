#include "MultipartReader.h"

#include <algorithm>
#include <functional>

#include "HttpMessage.h"

namespace mx::http::core {

namespace {
constexpr std::size_t kMaxBoundary = 70;
constexpr std::string_view kLineEnd = "\r\n";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isBoundaryChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

bool isControl(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

// Reads `;name=value` pairs after a media or disposition type. A value is a quoted string
// ("\"" and "\\" escaped; any other backslash kept, as old browsers send Windows paths) or
// the text up to the next ";". False for a malformed list or when `take` refuses a pair.
bool readParameters(std::string_view text,
                    const std::function<bool(std::string_view, std::string)>& take) {
  while (true) {
    text = trimBlanks(text);
    if (text.empty()) return true;
    if (text.front() != ';') return false;
    text.remove_prefix(1);
    text = trimBlanks(text);
    if (text.empty()) return true;  // a trailing ";"
    std::size_t nameEnd = 0;
    while (nameEnd < text.size() && isTokenChar(text[nameEnd])) ++nameEnd;
    if (nameEnd == 0) return false;
    std::string_view name = text.substr(0, nameEnd);
    text = trimBlanks(text.substr(nameEnd));
    if (text.empty() || text.front() != '=') return false;
    text = trimBlanks(text.substr(1));
    std::string value;
    if (!text.empty() && text.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      for (; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
          closed = true;
          break;
        }
        if (isControl(c)) return false;
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
          value.push_back(text[++i]);
          continue;
        }
        value.push_back(c);
      }
      if (!closed) return false;
      text.remove_prefix(i + 1);
    } else {
      std::size_t end = std::min(text.find(';'), text.size());
      std::string_view raw = trimBlanks(text.substr(0, end));
      if (raw.empty() ||
          std::any_of(raw.begin(), raw.end(), [](char c) { return c == '"' || isControl(c); }))
        return false;
      value = std::string(raw);
      text.remove_prefix(end);
    }
    if (!take(name, std::move(value))) return false;
  }
}

std::string_view typeBeforeParameters(std::string_view text, std::string_view& rest) {
  std::size_t end = std::min(text.find(';'), text.size());
  rest = text.substr(end);
  return trimBlanks(text.substr(0, end));
}
}  // namespace

std::optional<std::string> MultipartReader::formDataBoundary(std::string_view contentType) {
  std::string_view rest;
  if (!equalsIgnoringCase(typeBeforeParameters(contentType, rest), "multipart/form-data"))
    return std::nullopt;
  std::optional<std::string> boundary;
  bool ok = readParameters(rest, [&](std::string_view name, std::string value) {
    if (!equalsIgnoringCase(name, "boundary")) return true;
    if (boundary) return false;
    boundary = std::move(value);
    return true;
  });
  if (!ok || !boundary || boundary->empty() || boundary->size() > kMaxBoundary ||
      boundary->back() == ' ' || !std::all_of(boundary->begin(), boundary->end(), isBoundaryChar))
    return std::nullopt;
  return boundary;
}

std::optional<PartHeader> parsePartHeaderBlock(std::string_view block) {
  PartHeader header;
  bool disposition = false;
  bool contentType = false;
  while (!block.empty()) {
    std::size_t end = block.find(kLineEnd);
    std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 2);
    if (line.empty() || isBlank(line.front())) return std::nullopt;  // no folded lines
    if (line.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), isTokenChar)) return std::nullopt;
    std::string_view value = trimBlanks(line.substr(colon + 1));
    if (equalsIgnoringCase(name, "Content-Disposition")) {
      if (disposition) return std::nullopt;
      disposition = true;
      std::string_view rest;
      if (!equalsIgnoringCase(typeBeforeParameters(value, rest), "form-data")) return std::nullopt;
      bool seenName = false;
      bool ok = readParameters(rest, [&](std::string_view param, std::string text) {
        if (equalsIgnoringCase(param, "name")) {
          if (seenName) return false;
          seenName = true;
          header.fieldName = std::move(text);
        } else if (equalsIgnoringCase(param, "filename")) {
          if (header.hasFileName) return false;
          header.hasFileName = true;
          header.fileName = std::move(text);
        }
        return true;
      });
      if (!ok) return std::nullopt;
    } else if (equalsIgnoringCase(name, "Content-Type")) {
      if (contentType) return std::nullopt;
      contentType = true;
      header.contentType = std::string(value);
    }
  }
  if (!disposition) return std::nullopt;
  return header;
}

MultipartReader::MultipartReader(std::string_view boundary, Limits limits)
    : delimiter_("\r\n--" + std::string(boundary)), limits_(limits) {
  // The first delimiter may open the body without a line end before it.
  matched_ = 2;
}

MultipartReader::Event MultipartReader::fail() {
  state_ = State::Failed;
  headerBlock_.clear();
  return {Event::Error, {}};
}

// Content or preamble up to the next delimiter. One Data event covers a whole run of the
// input, false matches included. Bytes matched at the end of an earlier input are held back;
// when the match fails they come first, from the delimiter's own text. A boundary holds no
// CR, so a match can only start at a CR and a failed one never hides the start of another.
MultipartReader::Event MultipartReader::scan(std::string_view& input, bool keep) {
  if (delimiterSeen_) {
    delimiterSeen_ = false;
    return {Event::PartEnd, {}};
  }
  const std::string_view whole = input;
  std::size_t carried = matched_;
  std::size_t i = 0;
  while (i < whole.size()) {
    if (matched_ == 0) {
      std::size_t cr = whole.find('\r', i);
      if (cr == std::string_view::npos) {
        i = whole.size();
        break;
      }
      i = cr;
    }
    if (whole[i] == delimiter_[matched_]) {
      ++i;
      if (++matched_ == delimiter_.size()) {
        std::size_t contentEnd = i - (delimiter_.size() - carried);
        matched_ = 0;
        input.remove_prefix(i);
        if (keep && contentEnd > 0) {
          delimiterSeen_ = true;
          return {Event::Data, whole.substr(0, contentEnd)};
        }
        return {Event::PartEnd, {}};
      }
      continue;
    }
    matched_ = 0;
    if (carried > 0) {
      std::size_t held = std::exchange(carried, 0);
      if (keep) return {Event::Data, std::string_view(delimiter_).substr(0, held)};
      i = 0;  // the input itself is content from its first byte
    }
  }
  std::size_t contentEnd = whole.size() - (matched_ - carried);
  input.remove_prefix(whole.size());
  if (keep && contentEnd > 0) return {Event::Data, whole.substr(0, contentEnd)};
  return {Event::NeedMore, {}};
}

MultipartReader::Event MultipartReader::readHeaders(std::string_view& input) {
  if (input.empty()) return {Event::NeedMore, {}};
  std::size_t old = headerBlock_.size();
  std::size_t take = std::min(input.size(), limits_.headerBytes + 4 - old);
  headerBlock_.append(input.substr(0, take));
  std::size_t blockLength;
  std::size_t used;
  if (headerBlock_.size() >= 2 && headerBlock_.compare(0, 2, kLineEnd) == 0) {
    blockLength = 0;  // no header lines at all
    used = 2;
  } else {
    std::size_t end = headerBlock_.find("\r\n\r\n", old >= 3 ? old - 3 : 0);
    if (end == std::string::npos) {
      // A block at the limit may still be waiting for the last bytes of its blank line.
      if (headerBlock_.size() >= limits_.headerBytes + 4) return fail();
      input.remove_prefix(take);
      return {Event::NeedMore, {}};
    }
    blockLength = end;
    used = end + 4;
  }
  if (blockLength > limits_.headerBytes) return fail();
  input.remove_prefix(used - old);
  auto parsed = parsePartHeaderBlock(std::string_view(headerBlock_).substr(0, blockLength));
  headerBlock_.clear();
  if (!parsed || ++parts_ > limits_.maxParts) return fail();
  header_ = std::move(*parsed);
  state_ = State::Body;
  return {Event::PartHeader, {}};
}

MultipartReader::Event MultipartReader::next(std::string_view& input) {
  while (true) {
    switch (state_) {
      case State::Preamble:
      case State::Body: {
        bool body = state_ == State::Body;
        Event e = scan(input, body);
        if (e.kind != Event::PartEnd) return e;
        state_ = State::AfterDelimiter;
        padding_ = 0;
        if (body) return e;
        continue;
      }
      case State::Headers:
        return readHeaders(input);
      case State::Epilogue:
      case State::Failed:
        input = {};
        return {Event::NeedMore, {}};
      default:
        break;
    }
    if (input.empty()) return {Event::NeedMore, {}};
    char c = input.front();
    input.remove_prefix(1);
    switch (state_) {
      case State::AfterDelimiter:
        if (c == '-') {
          state_ = State::AfterDash;
        } else if (isBlank(c)) {
          state_ = State::Padding;
        } else if (c == '\r') {
          state_ = State::ExpectLineFeed;
        } else {
          return fail();
        }
        break;
      case State::AfterDash:
        if (c != '-') return fail();
        state_ = State::Epilogue;
        input = {};
        return {Event::End, {}};
      case State::Padding:
        if (++padding_ > limits_.headerBytes) return fail();
        if (c == '\r') {
          state_ = State::ExpectLineFeed;
        } else if (!isBlank(c)) {
          return fail();
        }
        break;
      case State::ExpectLineFeed:
        if (c != '\n') return fail();
        state_ = State::Headers;
        headerBlock_.clear();
        break;
      default:
        break;
    }
  }
}

}  // namespace mx::http::core
