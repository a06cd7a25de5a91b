// The form POST of SyncHttpClientImpl: a hand-built HTTP/1.1 request on a plain TCP socket,
// and the reading of its reply.

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <vector>

#include "HttpBodyDecoder.h"
#include "SyncHttpClientImpl.h"

namespace {

constexpr size_t kReceiveBlockBytes = 4096;
constexpr size_t kMaxHeaderBytes = SyncHttpClientImpl::kMaxReplyHeaderBytes;

class SocketHandle {
 public:
  explicit SocketHandle(int fd = -1) : fd(fd) {}
  ~SocketHandle() {
    if (fd >= 0) ::close(fd);
  }
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;
  int get() const { return fd; }
  int release() { return std::exchange(fd, -1); }

 private:
  int fd;
};

bool setBlocking(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0;
}

// poll, not select: descriptors above FD_SETSIZE are ordinary in a busy process.
bool waitConnected(int fd, uint32_t timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  pollfd entry{fd, POLLOUT, 0};
  for (;;) {
    int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now())
                       .count();
    // poll takes an int, where a negative value waits for ever: a longer limit goes in steps.
    int wait = static_cast<int>(std::clamp<int64_t>(left, 0, std::numeric_limits<int>::max()));
    int rc = ::poll(&entry, 1, wait);
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0 && left > wait) continue;
    if (rc != 1 || (entry.revents & POLLOUT) == 0) return false;
    int pending = 0;
    socklen_t size = sizeof pending;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) == 0 && pending == 0;
  }
}

std::string lowerCopy(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The codings of a Transfer-Encoding value in the order applied, lower case, without the
// "identity" and empty entries, which change nothing.
std::vector<std::string> transferCodingsOf(std::string_view value) {
  std::vector<std::string> codings;
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = std::min(value.find(',', start), value.size());
    std::string_view coding = value.substr(start, comma - start);
    size_t begin = coding.find_first_not_of(" \t");
    size_t end = coding.find_last_not_of(" \t");
    std::string name =
        begin == std::string_view::npos ? "" : lowerCopy(coding.substr(begin, end - begin + 1));
    if (!name.empty() && name != "identity") codings.push_back(std::move(name));
    start = comma + 1;
  }
  return codings;
}

// The value of the first header `name` (lower case) in a header text whose lines end in CR LF.
std::optional<std::string> headerValue(std::string_view headerText, std::string_view name) {
  std::string lower = lowerCopy(headerText);
  size_t at = lower.find("\r\n" + std::string(name) + ":");
  if (at == std::string::npos) return std::nullopt;
  size_t begin = at + 2 + name.size() + 1;
  while (begin < headerText.size() && (headerText[begin] == ' ' || headerText[begin] == '\t')) {
    ++begin;
  }
  size_t end = headerText.find("\r\n", begin);
  if (end == std::string_view::npos) return std::nullopt;
  while (end > begin && (headerText[end - 1] == ' ' || headerText[end - 1] == '\t')) --end;
  return std::string(headerText.substr(begin, end - begin));
}

// "HTTP/", a space, then three digits within the line.
std::optional<int32_t> parseStatusLine(std::string_view line) {
  if (line.substr(0, 5) != "HTTP/") return std::nullopt;
  size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return std::nullopt;
  int32_t status = 0;
  for (size_t i = space + 1; i < space + 4; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return std::nullopt;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

bool statusHasNoBody(int32_t status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// How the reply's body ends, read from its header block.
struct BodyFraming {
  std::optional<uint64_t> contentLength;
  bool chunked = false;
  std::string transferCodings;  // codings applied before "chunked"
  bool unsupportedTransfer = false;
  bool noBody = false;
};

BodyFraming framingOf(std::string_view headerText, std::optional<int32_t> status) {
  BodyFraming framing;
  framing.noBody = status && statusHasNoBody(*status);
  std::optional<std::string> te = headerValue(headerText, "transfer-encoding");
  std::vector<std::string> codings = te ? transferCodingsOf(*te) : std::vector<std::string>{};
  if (!codings.empty()) {
    if (codings.back() == "chunked") {
      framing.chunked = true;
      codings.pop_back();
      for (const auto& coding : codings) {
        if (!framing.transferCodings.empty()) framing.transferCodings += ", ";
        framing.transferCodings += coding;
      }
    } else {
      framing.unsupportedTransfer = true;
    }
    return framing;
  }
  // Without a transfer coding that frames the body, Content-Length does.
  framing.contentLength = SyncHttpClientImpl::parseContentLength(headerText);
  return framing;
}

}  // namespace

std::optional<uint64_t> SyncHttpClientImpl::parseContentLength(std::string_view headerText) {
  std::optional<std::string> value = headerValue(headerText, "content-length");
  if (!value || value->empty()) return std::nullopt;
  uint64_t length = 0;
  auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

int SyncHttpClientImpl::connectWithTimeout(const std::string& host, uint16_t port,
                                           uint32_t timeoutMs) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses) != 0) {
    return -1;
  }
  int connected = -1;
  for (addrinfo* address = addresses; address != nullptr && connected < 0;
       address = address->ai_next) {
    SocketHandle fd(
        ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol));
    if (fd.get() < 0 || !setBlocking(fd.get(), false)) continue;
    int rc = ::connect(fd.get(), address->ai_addr, address->ai_addrlen);
    bool ok = rc == 0 || (errno == EINPROGRESS && waitConnected(fd.get(), timeoutMs));
    if (ok && setBlocking(fd.get(), true)) connected = fd.release();
  }
  freeaddrinfo(addresses);
  return connected;
}

std::string SyncHttpClientImpl::buildRawPostRequest(const std::string& hostHeader,
                                                    const std::string& path,
                                                    const std::string& body) {
  std::string request;
  request.reserve(512 + body.size());
  request += "POST " + path + " HTTP/1.1\r\n";
  request += "Host: " + hostHeader + "\r\n";
  request += "Connection: close\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "X-Requested-With: XMLHttpRequest\r\n";
  request += "User-Agent: Mozilla/5.0 (compatible; Marlix)\r\n";
  request += "Accept: */*\r\n";
  request += "Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n";
  request += "Origin: http://" + hostHeader + "\r\n";
  request += "Referer: http://" + hostHeader + "/\r\n";
  request += "Accept-Encoding: gzip, deflate\r\n";
  request += "Accept-Language: en-US,en;q=0.9\r\n";
  request += "\r\n";
  request += body;
  return request;
}

RawHttpResponse SyncHttpClientImpl::rawHttpPost(const std::string& host, uint16_t port,
                                                const std::string& path, const std::string& body,
                                                uint32_t timeoutMs, size_t maxReplyBytes) {
  RawHttpResponse result;
  SocketHandle fd(connectWithTimeout(host, port, timeoutMs));
  if (fd.get() < 0) {
    result.failure = "connection failed";
    return result;
  }
  // A zero timeval would mean no limit at all.
  timeval limit{static_cast<time_t>(timeoutMs / 1000),
                static_cast<suseconds_t>((timeoutMs % 1000) * 1000)};
  if (timeoutMs == 0) limit.tv_usec = 1000;
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

  std::string hostHeader = port == 80 ? host : host + ":" + std::to_string(port);
  std::string request = buildRawPostRequest(hostHeader, path, body);
  ssize_t sent;
  do {
    // A peer that already closed must not raise SIGPIPE.
    sent = ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0 || static_cast<size_t>(sent) != request.size()) {
    result.failure = "send failed";
    return result;
  }
  return readRawResponse(fd.get(), maxReplyBytes);
}

RawHttpResponse SyncHttpClientImpl::readRawResponse(int socket, size_t maxReplyBytes) {
  RawHttpResponse result;
  result.connected = true;

  std::string buffer;
  char block[kReceiveBlockBytes];
  size_t headerEnd = std::string::npos;
  std::optional<int32_t> status;
  BodyFraming framing;
  ChunkedBodyDecoder chunks;
  size_t chunkedFed = 0;
  bool closedByPeer = false;
  bool timeLimitPassed = false;
  bool tooLarge = false;

  for (;;) {
    ssize_t got = ::recv(socket, block, sizeof block, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) closedByPeer = true;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) timeLimitPassed = true;
    if (got <= 0) break;  // closed, time limit passed or connection reset
    buffer.append(block, static_cast<size_t>(got));

    if (headerEnd == std::string::npos) {
      if (buffer.size() < 4) continue;
      headerEnd = buffer.find("\r\n\r\n");
      if (headerEnd == std::string::npos) {
        if (buffer.size() > kMaxHeaderBytes) break;
        continue;
      }
      std::string_view headerText(buffer.data(), headerEnd + 2);
      status = parseStatusLine(headerText.substr(0, headerText.find("\r\n")));
      framing = framingOf(headerText, status);
    }
    size_t bodyStart = headerEnd + 4;
    if (framing.noBody) break;
    if (framing.chunked) {
      chunks.feed(std::string_view(buffer).substr(bodyStart + chunkedFed));
      chunkedFed = buffer.size() - bodyStart;
      if (chunks.state() != ChunkedBodyDecoder::State::NeedMore) break;
    } else if (framing.contentLength && buffer.size() - bodyStart >= *framing.contentLength) {
      break;
    }
    // Neither a large Content-Length, nor small chunks, nor a peer that never closes may
    // grow the buffer without bound.
    if (buffer.size() > maxReplyBytes) {
      tooLarge = true;
      break;
    }
  }

  if (tooLarge) {
    result.failure = "reply larger than " + std::to_string(maxReplyBytes) + " bytes";
    return result;
  }
  if (headerEnd == std::string::npos) {
    result.failure = buffer.empty() ? "no reply" : "reply without header end";
    return result;
  }
  if (!status) {
    result.failure = "malformed status line";
    return result;
  }
  result.status = *status;

  std::string_view headerText(buffer.data(), headerEnd + 2);
  std::string_view received = std::string_view(buffer).substr(headerEnd + 4);
  std::string body;
  if (framing.noBody) {
    // Nothing follows the header block of these statuses.
  } else if (framing.chunked) {
    if (chunks.state() == ChunkedBodyDecoder::State::NeedMore) {
      result.failure = "reply ended inside its chunked body";
      return result;
    }
    if (chunks.state() == ChunkedBodyDecoder::State::Malformed) {
      result.failure = "malformed chunked body";
    }
    body = chunks.body();
  } else if (framing.contentLength) {
    if (received.size() < *framing.contentLength) {
      result.failure = "reply ended before its Content-Length";
      return result;
    }
    body = received.substr(0, static_cast<size_t>(*framing.contentLength));
  } else {
    // Without a length the peer's close or the time limit ends the body. A node may keep the
    // connection open after answering; what it sent is its answer. A reset is no answer.
    if (!closedByPeer && !timeLimitPassed) {
      result.failure = "reply body not ended by the peer";
      return result;
    }
    result.endedByTimeLimit = !closedByPeer;
    body = received;
  }
  if (framing.unsupportedTransfer) result.failure = "unsupported transfer encoding";

  if (result.failure.empty() && !framing.transferCodings.empty()) {
    auto decoded = decodeContentEncoding(framing.transferCodings, body, result.failure);
    if (decoded) body = std::move(*decoded);
  }
  if (result.failure.empty()) {
    if (auto coding = headerValue(headerText, "content-encoding")) {
      auto decoded = decodeContentEncoding(*coding, body, result.failure);
      if (decoded) body = std::move(*decoded);
    }
  }
  result.responded = true;
  result.body = std::move(body);
  return result;
}
