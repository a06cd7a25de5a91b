#include "Topic.h"

#include <span>

namespace signet {
namespace {

constexpr std::string_view kPrefix = "/sig-net/v1/";
constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr size_t kTuidTextLength = 12;

bool isHexDigit(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool isCanonicalHexDigit(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

bool isUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Leading slashes skipped, empty segments between two slashes kept, a final slash adds none.
std::vector<std::string_view> splitKeepingEmpty(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t start = path.find_first_not_of('/');
  if (start == std::string_view::npos) return segments;
  while (start < path.size()) {
    const size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      segments.push_back(path.substr(start));
      break;
    }
    segments.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return segments;
}

std::vector<std::string_view> splitDroppingEmpty(std::string_view path) {
  std::vector<std::string_view> segments;
  for (std::string_view segment : splitKeepingEmpty(path))
    if (!segment.empty()) segments.push_back(segment);
  return segments;
}

// A beacon or lost notice names the TUID alone, or, as later revisions write it, the TUID and
// endpoint 0.
bool isDeviceResourceShape(std::span<const std::string_view> segments) {
  return segments.size() == 5 || (segments.size() == 6 && segments[5] == "0");
}

bool isTuidResource(std::span<const std::string_view> segments) {
  const std::string_view resource = segments[3];
  return ((resource == "node" || resource == "manager") && segments.size() == 6) ||
         ((resource == "node_beacon" || resource == "node_lost") &&
          isDeviceResourceShape(segments));
}

std::string endpointText(uint16_t endpoint) { return std::to_string(endpoint); }

}  // namespace

std::optional<Topic> parseTopic(std::string_view path) {
  if (path.size() < 2 || path.front() != '/' || path.back() == '/' ||
      path.find("//") != std::string_view::npos)
    return std::nullopt;
  const std::vector<std::string_view> segments = splitDroppingEmpty(path);
  if (segments.size() < 4) return std::nullopt;
  if (segments[0] != "sig-net" || segments[1] != "v1") return std::nullopt;
  if (!isValidScope(segments[2])) return std::nullopt;

  Topic topic;
  topic.scope = std::string(segments[2]);
  const std::string_view resource = segments[3];
  const size_t count = segments.size();
  if (resource == "level" || resource == "preview") {
    uint16_t universe = 0;
    if (count != 5 || !parseDecimalU16(segments[4], universe) || universe < 1 ||
        universe > kMaxUniverse)
      return std::nullopt;
    topic.kind = resource == "level" ? TopicKind::Level : TopicKind::Preview;
    topic.universe = universe;
  } else if (resource == "sync") {
    if (count != 4) return std::nullopt;
    topic.kind = TopicKind::Sync;
  } else if (resource == "poll") {
    if (count != 4) return std::nullopt;
    topic.kind = TopicKind::Poll;
  } else if (resource == "timecode") {
    uint16_t stream = 0;
    if (count != 5 || !parseDecimalU16(segments[4], stream) || stream < 1 ||
        stream > kMaxTimecodeStream)
      return std::nullopt;
    topic.kind = TopicKind::Timecode;
    topic.timecodeStream = stream;
  } else if (resource == "aux" || resource == "manager" || resource == "node") {
    EndpointAddress address;
    if (count != 6 || !parseTuid(segments[4], address.tuid) ||
        !parseDecimalU16(segments[5], address.endpoint))
      return std::nullopt;
    topic.kind = resource == "aux"       ? TopicKind::Aux
                 : resource == "manager" ? TopicKind::Manager
                                         : TopicKind::Node;
    topic.address = address;
    topic.canonical = isUppercaseHex(segments[4]);
  } else if (resource == "node_beacon" || resource == "node_lost") {
    EndpointAddress address;
    if (!isDeviceResourceShape(segments) || !parseTuid(segments[4], address.tuid))
      return std::nullopt;
    topic.kind = resource == "node_beacon" ? TopicKind::NodeBeacon : TopicKind::NodeLost;
    topic.address = address;
    topic.canonical = isUppercaseHex(segments[4]);
  } else {
    return std::nullopt;
  }
  topic.text = std::string(path);
  return topic;
}

std::optional<IPv4> multicastAddressForTopic(std::string_view path) {
  const std::optional<Topic> topic = parseTopic(path);
  if (!topic || !topic->canonical) return std::nullopt;
  switch (topic->kind) {
    case TopicKind::Level:
      return universeMulticastAddress(*topic->universe);
    case TopicKind::Preview:
      return kPreviewGroup;
    case TopicKind::Sync:
    case TopicKind::Timecode:
      return kSyncGroup;
    case TopicKind::Aux:
      return kAuxGroup;
    case TopicKind::Poll:
      return kPollGroup;
    case TopicKind::Manager:
      return kManagerGroup;
    case TopicKind::Node:
      return kNodeGroup;
    case TopicKind::NodeBeacon:
      return kNodeBeaconGroup;
    case TopicKind::NodeLost:
      return kNodeLostGroup;
    case TopicKind::None:
      break;
  }
  return std::nullopt;
}

std::optional<IPv4> universeMulticastAddress(uint16_t universe) {
  if (universe < 1 || universe > kMaxUniverse) return std::nullopt;
  return IPv4::fromOctets(239, 254, 0, uint8_t((universe - 1) % kUniverseGroupCount + 1));
}

IPv4 previewMulticastAddress() { return kPreviewGroup; }

std::string buildUri(std::string_view scope, std::string_view resource) {
  std::string uri(kPrefix);
  uri.append(scope).append("/").append(resource);
  return uri;
}

std::string managerUri(const EndpointAddress& address, std::string_view scope) {
  return buildUri(scope,
                  "manager/" + tuidToHex(address.tuid) + "/" + endpointText(address.endpoint));
}

std::string nodeUri(const EndpointAddress& address, std::string_view scope) {
  return buildUri(scope, "node/" + tuidToHex(address.tuid) + "/" + endpointText(address.endpoint));
}

std::string nodeLostUri(const Tuid& tuid, std::string_view scope) {
  return buildUri(scope, "node_lost/" + tuidToHex(tuid));
}

std::string localNodeBeaconUri(const Tuid& tuid) {
  return buildUri(kDefaultScope, "node_beacon/" + tuidToHex(tuid));
}

std::string pollUri(std::string_view scope) { return buildUri(scope, "poll"); }

std::vector<std::string_view> uriPathSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  if (path.empty() || path == "/") return segments;
  size_t start = path.front() == '/' ? 1 : 0;
  while (true) {
    const size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      segments.push_back(path.substr(start));
      return segments;
    }
    segments.push_back(path.substr(start, end - start));
    start = end + 1;
  }
}

std::string tuidToHex(const Tuid& tuid) {
  std::string text;
  text.reserve(2 * tuid.size());
  for (uint8_t b : tuid) {
    text.push_back(kHexDigits[b >> 4]);
    text.push_back(kHexDigits[b & 0x0F]);
  }
  return text;
}

bool parseTuid(std::string_view text, Tuid& out) {
  if (text.size() != kTuidTextLength) return false;
  Tuid parsed;
  for (size_t i = 0; i < parsed.size(); ++i) {
    const int high = hexDigitValue(text[2 * i]);
    const int low = hexDigitValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    parsed[i] = uint8_t(high << 4 | low);
  }
  out = parsed;
  return true;
}

bool isUppercaseHex(std::string_view text) {
  for (char c : text)
    if (!isCanonicalHexDigit(uint8_t(c))) return false;
  return true;
}

bool isValidScope(std::string_view text) {
  if (text.empty() || text.size() > kMaxScopeLength) return false;
  for (char c : text)
    if (!isUnreserved(c)) return false;
  return true;
}

bool parseDecimalU16(std::string_view text, uint16_t& out) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint32_t digit = uint32_t(c - '0');
    if (value > (UINT32_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  if (value > UINT16_MAX) return false;
  out = uint16_t(value);
  return true;
}

std::string describeUriProblem(std::string_view path) {
  const std::vector<std::string_view> segments = splitKeepingEmpty(path);
  if (segments.size() < 4) return "expected /sig-net/v1/<scope>/<resource>";
  if (segments[0] != "sig-net") return "prefix must be /sig-net";
  if (segments[1] != "v1") return "version must be v1";
  if (!isValidScope(segments[2]))
    return "scope is empty, too long, or contains characters outside RFC3986 unreserved set";
  const std::string_view resource = segments[3];
  if (resource == "node" || resource == "manager") {
    if (segments.size() != 6)
      return std::string(resource) + " URI must be /sig-net/v1/<scope>/" + std::string(resource) +
             "/{12-uppercase-hex-tuid}/{endpoint}";
    std::string tuidProblem = checkTuidSegment(asBytes(segments[4]));
    if (!tuidProblem.empty()) return tuidProblem;
    const std::string_view endpoint = segments[5];
    const bool allDigits = endpoint.find_first_not_of("0123456789") == std::string_view::npos;
    if (endpoint.empty() || (endpoint.size() >= 2 && endpoint.front() == '0') || !allDigits)
      return "endpoint segment must be a decimal integer without leading zeroes";
  } else if (resource == "node_beacon" || resource == "node_lost") {
    if (!isDeviceResourceShape(segments))
      return std::string(resource) + " URI must be /sig-net/v1/<scope>/" + std::string(resource) +
             "/{12-uppercase-hex-tuid}";
    std::string tuidProblem = checkTuidSegment(asBytes(segments[4]));
    if (!tuidProblem.empty()) return tuidProblem;
  }
  return "URI does not match any supported SigNet URI shape";
}

std::string checkTuidSegment(ByteView segment) {
  const size_t length = segment.size();
  size_t visible = length;
  while (visible > 0 && segment[visible - 1] == 0) --visible;

  std::vector<std::string> problems;
  if (length != kTuidTextLength)
    problems.push_back("length is " + std::to_string(length) + ", expected 12");
  bool hasZero = false;
  for (uint8_t b : segment) hasZero = hasZero || b == 0;
  if (visible != length)
    problems.push_back("visible length is " + std::to_string(visible) +
                       " after trailing NUL padding");
  else if (hasZero)
    problems.push_back("contains NUL byte");
  bool nonHex = false;
  bool nonCanonical = false;
  for (size_t i = 0; i < visible; ++i) {
    const uint8_t b = segment[i];
    if (b == 0) continue;
    nonHex = nonHex || !isHexDigit(b);
    nonCanonical = nonCanonical || !isCanonicalHexDigit(b);
  }
  if (nonHex) problems.push_back("contains non-hex characters");
  if (nonCanonical) problems.push_back("contains lowercase or non-canonical hex characters");
  if (problems.empty()) return {};

  std::string text = "TUID segment is not canonical";
  for (size_t i = 0; i < problems.size(); ++i)
    text.append(i == 0 ? ": " : ", ").append(problems[i]);

  bool suggestible = visible >= 1 && visible <= kTuidTextLength;
  for (size_t i = 0; suggestible && i < visible; ++i) suggestible = isHexDigit(segment[i]);
  if (suggestible) {
    std::string canonical(kTuidTextLength - visible, '0');
    for (size_t i = 0; i < visible; ++i) {
      const char c = char(segment[i]);
      canonical.push_back(c >= 'a' && c <= 'f' ? char(c - 'a' + 'A') : c);
    }
    text.append("; canonical form would be ").append(canonical);
  }
  return text;
}

std::string tuidSegmentProblem(std::string_view path) {
  const std::vector<std::string_view> segments = splitKeepingEmpty(path);
  if (segments.size() < 5 || !isTuidResource(segments)) return {};
  return checkTuidSegment(asBytes(segments[4]));
}

}  // namespace signet
