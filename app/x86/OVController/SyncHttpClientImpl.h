#pragma once

// Performs one Tolvex request on the calling thread and calls the result callback before it
// returns. GET, download and the uploads go through cpp-httplib; the form POST is a hand-built
// HTTP/1.1 request on a plain TCP socket with the browser-like headers the nodes expect.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HttpBodyDecoder.h"
#include "IHttpClient.h"
#include "MultipartKnownLengthProvider.h"
#include "TolvexHttpRequestLog.h"

namespace httplib {
class Client;
}

// What the raw form POST got back.
struct RawHttpResponse {
  bool connected = false;  // the request was sent completely and the reply was being read
  bool responded = false;  // a status line was parsed and the body is complete
  int32_t status = -1;
  std::string body;  // with the transfer and content codings undone
  // A body without a length that the time limit ended, not the peer's close.
  bool endedByTimeLimit = false;
  // Why there is no usable reply: with `responded` false why none came whole, with it true
  // why its body could not be decoded. Empty for a sound reply.
  std::string failure;
};

class SyncHttpClientImpl : public tolvex::IHttpClient {
 public:
  static constexpr uint32_t kDefaultTimeoutMs = 5000;
  // A form POST reply whose header block does not end within this many bytes is not HTTP.
  static constexpr size_t kMaxReplyHeaderBytes = 65536;
  // Most a form POST reply may fill the read buffer with, whatever its framing announces.
  static constexpr size_t kDefaultMaxReplyBytes = kMaxReplyHeaderBytes + kMaxDecodedBodyBytes;

  SyncHttpClientImpl();
  ~SyncHttpClientImpl() override;

  // The result callbacks given here must not be empty and must not throw.
  void get(const std::string& url, const ResultCallback& onResult,
           const std::string& requestId) override;
  void post(const std::string& url, const FormFields& fields, const ResultCallback& onResult,
            const std::string& requestId) override;
  void uploadFile(const std::string& url, const std::string& fieldName, const std::string& fileName,
                  const std::vector<uint8_t>& data, const ProgressCallback& onProgress,
                  const ResultCallback& onResult, const std::string& requestId) override;
  void uploadMultipart(const std::string& url, const std::vector<MultipartPart>& parts,
                       const ProgressCallback& onProgress, const ResultCallback& onResult,
                       const std::string& requestId) override;
  void downloadFile(const std::string& url, const ProgressCallback& onProgress,
                    const BytesResultCallback& onResult, const std::string& requestId) override;
  void setTimeout(uint32_t timeoutMs) override;
  // Lowers (or raises) the form POST's reply bound; tests give it a small one.
  void setMaxReplyBytes(size_t bytes);
  // Stops the uploads in flight; GET, POST and download run on to their end.
  void cancel() override;
  // Results are delivered before each operation returns.
  void dispatchCompletions() override {}

  struct BaseAndPath {
    std::string base;  // scheme and authority, "http://" added when missing
    std::string path;  // "/" when the URL has none
  };
  struct HostPortPath {
    std::string path;
    uint16_t port = 80;
    std::string host;
  };
  static BaseAndPath splitBaseUrl(const std::string& url);
  static HostPortPath splitHostPortPath(const std::string& url);

  // key=value pairs joined by "&", keys and values alike encoded: letters, digits and "-._~"
  // stay, a space becomes "+", every other byte %HH.
  static std::string encodeFormBody(const FormFields& fields);

  static RawHttpResponse rawHttpPost(const std::string& host, uint16_t port,
                                     const std::string& path, const std::string& body,
                                     uint32_t timeoutMs,
                                     size_t maxReplyBytes = kDefaultMaxReplyBytes);
  // A connected blocking socket, or -1.
  static int connectWithTimeout(const std::string& host, uint16_t port, uint32_t timeoutMs);
  static std::string buildRawPostRequest(const std::string& hostHeader, const std::string& path,
                                         const std::string& body);
  static RawHttpResponse readRawResponse(int socket, size_t maxReplyBytes = kDefaultMaxReplyBytes);
  // The value of the first Content-Length header in `headerText` (status line and header
  // lines, each ended by CR LF).
  static std::optional<uint64_t> parseContentLength(std::string_view headerText);

  static void applyTimeouts(httplib::Client& client, uint32_t timeoutMs);

 private:
  // An upload's library client. `cancel` shuts the connection down itself instead of calling
  // the library's stop(), which waits for a lock the library holds while it connects.
  struct ActiveClient {
    ActiveClient() = default;
    ~ActiveClient();
    ActiveClient(const ActiveClient&) = delete;
    ActiveClient& operator=(const ActiveClient&) = delete;

    // The library's socket options hook, called for each socket before it connects.
    void adoptSocket(int librarySocket);
    // Once the POST has returned.
    void releaseSocket();
    // Never blocks: a connection attempt, a body being written and a reply being read all end.
    void cancel();

    std::shared_ptr<httplib::Client> client;
    // Set by `cancel`; also covers the time before the socket exists.
    std::atomic<bool> cancelled{false};
    std::mutex socketMutex;  // guards `socket`
    // Our own duplicate of the library's descriptor: its number stays ours while the POST
    // runs, even if the library closes its own meanwhile.
    int socket = -1;
  };
  struct UploadOutcome {
    tolvex::HttpResult result;
    std::string body;
  };

  // What one upload does once its library client is registered: lay out the body and send it.
  using UploadSteps = std::function<UploadOutcome(ActiveClient& active, const std::string& path,
                                                  TolvexHttpRequestLog& requestLog)>;

  std::shared_ptr<ActiveClient> registerClient(const std::string& base);
  void unregisterClient(ActiveClient* active);
  // Posts the laid-out body; the library client leaves `activeClients` when it returns.
  UploadOutcome sendUpload(const std::string& url, const std::string& path, ActiveClient& active,
                           MultipartKnownLengthProvider body, uint64_t payloadBytes,
                           const ProgressCallback& onProgress, const std::string& requestId,
                           TolvexHttpRequestLog& requestLog);
  // Registers the library client, runs the steps, answers failures and calls back once.
  void runUpload(const std::string& url, const std::string& requestId,
                 const ResultCallback& onResult, const UploadSteps& steps);

  std::atomic<uint32_t> timeoutMs{kDefaultTimeoutMs};
  std::atomic<size_t> maxReplyBytes{kDefaultMaxReplyBytes};
  std::mutex clientsMutex;
  std::vector<std::shared_ptr<ActiveClient>> activeClients;
};
