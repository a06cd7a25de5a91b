// The multipart uploads of SyncHttpClientImpl. Every body, in-memory or streamed from files,
// goes out through one known-length content provider: it reports progress as it writes (the
// library reports none for a request body) and stops at once when the upload is cancelled.

#include <httplib.h>

#include <system_error>

#include "OVLogging.h"
#include "ScopedSigpipeBlock.h"
#include "SyncHttpClientImpl.h"
#include "TolvexHttpRecords.h"

using tolvex::HttpResult;

namespace {

struct StreamedBody {
  MultipartKnownLengthProvider provider;
  std::vector<char> buffer = std::vector<char>(MultipartKnownLengthProvider::kMaxPieceBytes);
};

// The callable handed to the library. It owns the body (and so its open files) and the
// transfer buffer; both go when the POST that used it has returned.
httplib::ContentProvider makeContentProvider(
    MultipartKnownLengthProvider provider, const tolvex::IHttpClient::ProgressCallback& onProgress,
    const std::atomic<bool>& cancelled) {
  auto body = std::make_shared<StreamedBody>();
  body->provider = std::move(provider);
  return [body, &onProgress, &cancelled](size_t offset, size_t length, httplib::DataSink& sink) {
    if (cancelled.load()) return false;
    size_t written = 0;
    bool ok = body->provider.writeBodyBytes(offset, length, body->buffer,
                                            [&](const char* data, size_t size) {
                                              written = size;
                                              return sink.write(data, size);
                                            });
    if (ok && onProgress) onProgress(offset + written, body->provider.totalLength);
    return ok;
  };
}

}  // namespace

SyncHttpClientImpl::UploadOutcome SyncHttpClientImpl::sendUpload(
    const std::string& url, const std::string& path, ActiveClient& active,
    MultipartKnownLengthProvider body, uint64_t payloadBytes, const ProgressCallback& onProgress,
    const std::string& requestId, TolvexHttpRequestLog& requestLog) {
  uint64_t totalLength = body.totalLength;
  std::string contentType = body.contentType;
  // A cancel that came before the socket existed had nothing to shut down.
  httplib::Result result =
      active.cancelled.load()
          ? httplib::Result(nullptr, httplib::Error::Canceled)
          : active.client->Post(path, httplib::Headers{}, static_cast<size_t>(totalLength),
                                makeContentProvider(std::move(body), onProgress, active.cancelled),
                                contentType);
  unregisterClient(&active);
  requestLog.log(result);
  if (!result) {
    TOLVEX_HTTP_RECORD(3, kTolvexHttpUploadEvent, url, requestId)
        .status(kTolvexStatusFailed)
        .metadata("error", static_cast<int32_t>(result.error()))
        .message("Tolvex HTTP upload failed");
    return {HttpResult::Unreachable, {}};
  }
  if (onProgress) onProgress(payloadBytes, payloadBytes);
  TOLVEX_HTTP_RECORD(1, kTolvexHttpUploadEvent, url, requestId)
      .metadata("status", int32_t{result->status})
      .message("Tolvex HTTP response");
  HttpResult code = tolvexResultForStatus(result->status, 200, 399, true);
  if (code != HttpResult::Success) return {code, {}};
  return {code, std::move(result->body)};
}

void SyncHttpClientImpl::runUpload(const std::string& url, const std::string& requestId,
                                   const ResultCallback& onResult, const UploadSteps& steps) {
  auto [base, path] = splitBaseUrl(url);
  UploadOutcome outcome{HttpResult::Unreachable, {}};
  std::shared_ptr<ActiveClient> active;
  {
    TolvexHttpRequestLog requestLog("POST", url);
    try {
      ScopedSigpipeBlock sigpipe;
      active = registerClient(base);
      applyTimeouts(*active->client, timeoutMs.load());
      outcome = steps(*active, path, requestLog);
    } catch (const std::exception& e) {
      if (active) unregisterClient(active.get());
      TOLVEX_HTTP_RECORD(4, kTolvexHttpUploadEvent, url, requestId)
          .error(e.what())
          .message("Tolvex HTTP upload error");
      outcome = {HttpResult::Unreachable, {}};
    }
  }
  onResult(outcome.result, outcome.body);
}

void SyncHttpClientImpl::uploadFile(const std::string& url, const std::string& fieldName,
                                    const std::string& fileName, const std::vector<uint8_t>& data,
                                    const ProgressCallback& onProgress,
                                    const ResultCallback& onResult, const std::string& requestId) {
  runUpload(url, requestId, onResult,
            [&](ActiveClient& active, const std::string& path, TolvexHttpRequestLog& requestLog) {
              TOLVEX_HTTP_RECORD(1, kTolvexHttpUploadEvent, url, requestId)
                  .metadata("file", fileName)
                  .metadata("bytes", uint64_t{data.size()})
                  .message("Tolvex HTTP upload");
              MultipartBodyBuilder builder(makeMultipartBoundary());
              builder.addMemoryPart(fieldName, fileName, "application/octet-stream", data);
              return sendUpload(url, path, active, builder.finish(), data.size(), onProgress,
                                requestId, requestLog);
            });
}

void SyncHttpClientImpl::uploadMultipart(const std::string& url,
                                         const std::vector<MultipartPart>& parts,
                                         const ProgressCallback& onProgress,
                                         const ResultCallback& onResult,
                                         const std::string& requestId) {
  runUpload(
      url, requestId, onResult,
      [&](ActiveClient& active, const std::string& path,
          TolvexHttpRequestLog& requestLog) -> UploadOutcome {
        OVPLOG_INFO << "Tolvex HTTP multipart upload preparing url=" << url
                    << " parts=" << parts.size();
        bool hasFilePart = false;
        uint64_t payloadBytes = 0;
        for (const auto& part : parts) {
          if (!part.filePath.empty()) {
            hasFilePart = true;
            std::error_code error;
            uint64_t size = std::filesystem::file_size(part.filePath, error);
            OVPLOG_INFO << "Tolvex HTTP multipart file part name='" << part.name << "' filename='"
                        << part.filename << "' path='" << part.filePath.string()
                        << "' size=" << (error ? 0 : size) << " contentType='" << part.contentType
                        << "'";
            if (error) {
              OVPLOG_WARNING << "Tolvex HTTP multipart failed to stat file part '"
                             << part.filePath.string() << "': " << error.message();
            } else {
              payloadBytes += size;
            }
          } else {
            OVPLOG_INFO << "Tolvex HTTP multipart memory part name='" << part.name << "' filename='"
                        << part.filename << "' size=" << part.data.size() << " contentType='"
                        << part.contentType << "'";
            payloadBytes += part.data.size();
          }
        }
        TOLVEX_HTTP_RECORD(1, kTolvexHttpUploadEvent, url, requestId)
            .metadata("parts", uint64_t{parts.size()})
            .metadata("bytes", payloadBytes)
            .message("Tolvex HTTP upload");

        std::optional<MultipartKnownLengthProvider> body;
        if (hasFilePart) {
          body = makeMultipartProvider(parts);
        } else {
          MultipartBodyBuilder builder(makeMultipartBoundary());
          for (const auto& part : parts) {
            builder.addMemoryPart(part.name, part.filename,
                                  part.contentType.empty() ? "text/plain" : part.contentType,
                                  part.data);
          }
          body = builder.finish();
        }
        if (!body) {
          unregisterClient(&active);
          OVPLOG_WARNING << "Tolvex HTTP multipart failed to prepare known-length file upload";
          return {HttpResult::DeviceError, {}};
        }
        return sendUpload(url, path, active, std::move(*body), payloadBytes, onProgress, requestId,
                          requestLog);
      });
}
