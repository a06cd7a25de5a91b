#pragma once

// The one HTTP path to Tolvex nodes. Requests never raise errors to the caller: every outcome
// arrives as one HttpResult in the request's result callback.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tolvex {

enum class HttpResult : int32_t {
  Success = 0,
  Unreachable = 1,
  Timeout = 2,
  InvalidResponse = 3,
  NotFound = 4,
  AuthRequired = 5,
  DeviceError = 6,
  // The device-family code's names for the same two outcomes.
  Unauthorized = AuthRequired,
  InternalError = DeviceError,
};

class IHttpClient {
 public:
  // Body text of the reply; empty unless the result is Success.
  using ResultCallback = std::function<void(HttpResult result, const std::string& body)>;
  using BytesResultCallback =
      std::function<void(HttpResult result, const std::vector<uint8_t>& body)>;
  // Bytes of the body transferred so far and the size of the whole body.
  using ProgressCallback = std::function<void(uint64_t current, uint64_t total)>;
  // Ordered (key, value) pairs; duplicates allowed.
  using FormFields = std::vector<std::pair<std::string, std::string>>;

  struct MultipartPart {
    MultipartPart(std::string name, std::string filename, std::string contentType,
                  std::vector<uint8_t> data)
        : name(std::move(name)),
          filename(std::move(filename)),
          contentType(std::move(contentType)),
          data(std::move(data)) {}
    MultipartPart(std::string name, std::string filename, std::string contentType,
                  std::filesystem::path filePath)
        : name(std::move(name)),
          filename(std::move(filename)),
          contentType(std::move(contentType)),
          filePath(std::move(filePath)) {}

    std::string name;
    std::string filename;     // empty for a plain field
    std::string contentType;  // may be empty
    std::vector<uint8_t> data;
    // When not empty, the content is read from this file at send time and `data` is unused.
    std::filesystem::path filePath;
  };

  virtual ~IHttpClient() = default;

  // `url`: absolute http URL. `requestId` labels the client's log records; may be empty.
  virtual void get(const std::string& url, const ResultCallback& onResult,
                   const std::string& requestId) = 0;
  // Form of type application/x-www-form-urlencoded.
  virtual void post(const std::string& url, const FormFields& fields,
                    const ResultCallback& onResult, const std::string& requestId) = 0;
  // One multipart/form-data part of type application/octet-stream.
  virtual void uploadFile(const std::string& url, const std::string& fieldName,
                          const std::string& fileName, const std::vector<uint8_t>& data,
                          const ProgressCallback& onProgress, const ResultCallback& onResult,
                          const std::string& requestId) = 0;
  virtual void uploadMultipart(const std::string& url, const std::vector<MultipartPart>& parts,
                               const ProgressCallback& onProgress, const ResultCallback& onResult,
                               const std::string& requestId) = 0;
  virtual void downloadFile(const std::string& url, const ProgressCallback& onProgress,
                            const BytesResultCallback& onResult, const std::string& requestId) = 0;
  // Applies to every request that starts after the call.
  virtual void setTimeout(uint32_t timeoutMs) = 0;
  // Drops queued requests and undelivered callbacks and stops uploads in flight.
  virtual void cancel() = 0;
  // Runs, on the calling thread, every callback that finished requests have queued.
  virtual void dispatchCompletions() = 0;
};

}  // namespace tolvex
