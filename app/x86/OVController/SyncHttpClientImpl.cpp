#include "SyncHttpClientImpl.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "OVLogging.h"
#include "ScopedSigpipeBlock.h"
#include "TolvexHttpRecords.h"
#include "TolvexHttpRequestLog.h"

using tolvex::HttpResult;

namespace {

struct GetRecords {
  const char* started;
  const char* failed;
  const char* error;
};
constexpr GetRecords kGetRecords{"Tolvex HTTP GET", "Tolvex HTTP GET failed",
                                 "Tolvex HTTP GET error"};
constexpr GetRecords kDownloadRecords{"Tolvex HTTP download", "Tolvex HTTP download failed",
                                      "Tolvex HTTP download error"};

// One library GET with its records and request line; the status when a response came.
std::optional<int> runLibraryGet(const std::string& url, uint32_t timeoutMs,
                                 const std::string& requestId, const GetRecords& records,
                                 const httplib::Progress& progress, std::string& body) {
  auto [base, path] = SyncHttpClientImpl::splitBaseUrl(url);
  TolvexHttpRequestLog requestLog("GET", url);
  TOLVEX_HTTP_RECORD(1, kTolvexHttpGetEvent, url, requestId).message(records.started);
  try {
    ScopedSigpipeBlock sigpipe;
    httplib::Client client(base);
    SyncHttpClientImpl::applyTimeouts(client, timeoutMs);
    httplib::Result result = progress ? client.Get(path, progress) : client.Get(path);
    requestLog.log(result);
    if (!result) {
      TOLVEX_HTTP_RECORD(3, kTolvexHttpGetEvent, url, requestId)
          .status(kTolvexStatusFailed)
          .message(records.failed);
      return std::nullopt;
    }
    TOLVEX_HTTP_RECORD(1, kTolvexHttpGetEvent, url, requestId)
        .metadata("status", int32_t{result->status})
        .message("Tolvex HTTP response");
    body = std::move(result->body);
    return result->status;
  } catch (const std::exception& e) {
    TOLVEX_HTTP_RECORD(4, kTolvexHttpGetEvent, url, requestId)
        .error(e.what())
        .message(records.error);
    body.clear();
    return std::nullopt;
  }
}

bool isFormUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void appendFormComponent(std::string& out, const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (isFormUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
}

size_t authorityStart(const std::string& url) {
  size_t scheme = url.find("://");
  return scheme == std::string::npos ? 0 : scheme + 3;
}

}  // namespace

HttpResult tolvexResultForStatus(int status, int successFirst, int successLast,
                                 bool notFoundOfItsOwn) {
  if (status >= successFirst && status <= successLast) return HttpResult::Success;
  if (status == 401 || status == 403) return HttpResult::AuthRequired;
  if (status == 404 && notFoundOfItsOwn) return HttpResult::NotFound;
  return HttpResult::DeviceError;
}

SyncHttpClientImpl::SyncHttpClientImpl() = default;

SyncHttpClientImpl::~SyncHttpClientImpl() = default;

void SyncHttpClientImpl::get(const std::string& url, const ResultCallback& onResult,
                             const std::string& requestId) {
  std::string body;
  std::optional<int> status =
      runLibraryGet(url, timeoutMs.load(), requestId, kGetRecords, nullptr, body);
  HttpResult result =
      status ? tolvexResultForStatus(*status, 200, 200, true) : HttpResult::Unreachable;
  if (result != HttpResult::Success) body.clear();
  onResult(result, body);
}

void SyncHttpClientImpl::downloadFile(const std::string& url, const ProgressCallback& onProgress,
                                      const BytesResultCallback& onResult,
                                      const std::string& requestId) {
  httplib::Progress progress = [&onProgress](uint64_t current, uint64_t total) {
    if (onProgress) onProgress(current, total);
    return true;
  };
  std::string body;
  std::optional<int> status =
      runLibraryGet(url, timeoutMs.load(), requestId, kDownloadRecords, progress, body);
  HttpResult result =
      status ? tolvexResultForStatus(*status, 200, 299, true) : HttpResult::Unreachable;
  std::vector<uint8_t> bytes;
  if (result == HttpResult::Success) bytes.assign(body.begin(), body.end());
  onResult(result, bytes);
}

void SyncHttpClientImpl::post(const std::string& url, const FormFields& fields,
                              const ResultCallback& onResult, const std::string& requestId) {
  HostPortPath target = splitHostPortPath(url);
  std::string form = encodeFormBody(fields);
  TOLVEX_HTTP_RECORD(1, kTolvexHttpPostEvent, url, requestId).message("Tolvex HTTP POST");

  HttpResult result = HttpResult::Unreachable;
  std::string body;
  try {
    RawHttpResponse reply = rawHttpPost(target.host, target.port, target.path, form,
                                        timeoutMs.load(), maxReplyBytes.load());
    if (reply.responded) {
      TOLVEX_HTTP_RECORD(1, kTolvexHttpPostEvent, url, requestId)
          .metadata("status", reply.status)
          .message("Tolvex HTTP response");
      if (reply.endedByTimeLimit) {
        TOLVEX_HTTP_RECORD(3, kTolvexHttpPostEvent, url, requestId)
            .metadata("status", reply.status)
            .metadata("body_bytes", uint64_t(reply.body.size()))
            .message("Tolvex HTTP POST reply without a length ended by the time limit");
      }
      result = tolvexResultForStatus(reply.status, 200, 200, false);
      if (result == HttpResult::Success && !reply.failure.empty()) {
        // The node answered, but with a body we cannot read: not a success.
        TOLVEX_HTTP_RECORD(3, kTolvexHttpPostEvent, url, requestId)
            .status(kTolvexStatusFailed)
            .error(reply.failure)
            .message("Tolvex HTTP POST reply not decodable");
        result = HttpResult::InvalidResponse;
      } else if (result == HttpResult::Success) {
        body = std::move(reply.body);
      }
    } else {
      TOLVEX_HTTP_RECORD(3, kTolvexHttpPostEvent, url, requestId)
          .metadata("connected", reply.connected)
          .status(kTolvexStatusFailed)
          .error(reply.failure)
          .message("Tolvex HTTP POST failed");
    }
  } catch (const std::exception& e) {
    TOLVEX_HTTP_RECORD(4, kTolvexHttpPostEvent, url, requestId)
        .error(e.what())
        .message("Tolvex HTTP POST error");
    result = HttpResult::Unreachable;
    body.clear();
  }
  onResult(result, body);
}

void SyncHttpClientImpl::setTimeout(uint32_t value) { timeoutMs.store(value); }

void SyncHttpClientImpl::setMaxReplyBytes(size_t bytes) { maxReplyBytes.store(bytes); }

void SyncHttpClientImpl::cancel() {
  std::vector<std::shared_ptr<ActiveClient>> copy;
  {
    std::lock_guard<std::mutex> lock(clientsMutex);
    copy = activeClients;
  }
  for (const auto& active : copy) active->cancel();
}

SyncHttpClientImpl::ActiveClient::~ActiveClient() { releaseSocket(); }

void SyncHttpClientImpl::ActiveClient::adoptSocket(int librarySocket) {
  std::lock_guard<std::mutex> lock(socketMutex);
  // The library tries the resolved addresses one after the other.
  if (socket >= 0) ::close(socket);
  socket = ::fcntl(librarySocket, F_DUPFD_CLOEXEC, 0);
}

void SyncHttpClientImpl::ActiveClient::releaseSocket() {
  std::lock_guard<std::mutex> lock(socketMutex);
  if (socket >= 0) ::close(socket);
  socket = -1;
}

void SyncHttpClientImpl::ActiveClient::cancel() {
  std::lock_guard<std::mutex> lock(socketMutex);
  cancelled.store(true);
  // Also aborts a connection still in its handshake: the library's wait for it ends at once.
  if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
}

std::shared_ptr<SyncHttpClientImpl::ActiveClient> SyncHttpClientImpl::registerClient(
    const std::string& base) {
  auto active = std::make_shared<ActiveClient>();
  active->client = std::make_shared<httplib::Client>(base);
  // The hook lives in the library client, which the record owns.
  active->client->set_socket_options(
      [record = active.get()](socket_t socket) { record->adoptSocket(socket); });
  std::lock_guard<std::mutex> lock(clientsMutex);
  activeClients.push_back(active);
  return active;
}

void SyncHttpClientImpl::unregisterClient(ActiveClient* active) {
  {
    std::lock_guard<std::mutex> lock(clientsMutex);
    std::erase_if(activeClients, [active](const auto& entry) { return entry.get() == active; });
  }
  active->releaseSocket();
}

void SyncHttpClientImpl::applyTimeouts(httplib::Client& client, uint32_t ms) {
  time_t seconds = static_cast<time_t>(ms / 1000);
  time_t microseconds = static_cast<time_t>((ms % 1000) * 1000);
  client.set_connection_timeout(seconds, microseconds);
  client.set_read_timeout(seconds, microseconds);
  client.set_write_timeout(seconds, microseconds);
}

SyncHttpClientImpl::BaseAndPath SyncHttpClientImpl::splitBaseUrl(const std::string& url) {
  size_t slash = url.find('/', authorityStart(url));
  BaseAndPath parts{url.substr(0, slash),
                    slash == std::string::npos ? std::string(1, '/') : url.substr(slash)};
  if (parts.base.find("://") == std::string::npos) parts.base.insert(0, "http://");
  return parts;
}

SyncHttpClientImpl::HostPortPath SyncHttpClientImpl::splitHostPortPath(const std::string& url) {
  HostPortPath parts;
  size_t start = authorityStart(url);
  size_t slash = url.find('/', start);
  std::string hostAndPort =
      url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
  parts.path = slash == std::string::npos ? "/" : url.substr(slash);
  parts.host = hostAndPort;
  size_t colon = hostAndPort.find(':');
  if (colon != std::string::npos) {
    // Only a port in range splits the text; anything else leaves the host unresolvable.
    std::string_view portText = std::string_view(hostAndPort).substr(colon + 1);
    uint32_t port = 0;
    auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (error == std::errc() && end == portText.data() + portText.size() && port >= 1 &&
        port <= 65535) {
      parts.port = static_cast<uint16_t>(port);
      parts.host = hostAndPort.substr(0, colon);
    }
  }
  return parts;
}

std::string SyncHttpClientImpl::encodeFormBody(const FormFields& fields) {
  std::string body;
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) body += '&';
    first = false;
    appendFormComponent(body, key);
    body += '=';
    appendFormComponent(body, value);
  }
  return body;
}
