#pragma once

// The steps every changing device operation shares, in their order: the device id parsed,
// the request record, the device resolved, the read-only check, and the refusals of the
// operation's own checks. Each step that refuses returns the reply to answer. Records are
// built on the caller's thread, inside the operation's request scope.

#include <optional>
#include <string>
#include <utility>

#include "ApiRequestScope.h"
#include "DeviceApiOV.h"
#include "OVLogging.h"

namespace mx::core::detail {

inline constexpr OVLogging::LogLevel kInfo = 2;
inline constexpr OVLogging::LogLevel kWarning = 3;
inline constexpr OVLogging::LogLevel kError = 4;

inline constexpr int kRequested = 0;
inline constexpr int kSucceeded = 1;
inline constexpr int kFailed = 2;
inline constexpr int kRejected = 3;
inline constexpr int kFallback = 4;

class DeviceOperation {
 public:
  using CommandResponse = DeviceApiOV::CommandResponse;

  DeviceOperation(DeviceApiOV& api, const ApiRequestScope& scope, DevicePropertyType property,
                  std::string summary)
      : api_(api), scope_(scope), property_(property), summary_(std::move(summary)) {}

  // A metadata pair every record of the operation carries.
  void addMetadata(std::string key, std::string value) {
    metadata_ = std::make_pair(std::move(key), std::move(value));
  }

  // A record with the operation's status and metadata; the caller adds fields and the message.
  // The record names the operation that writes it, not this helper.
  OVLogging::LogBuilder record(OVLogging::LogLevel level, int status,
                               const char* function = __builtin_FUNCTION(),
                               int line = __builtin_LINE()) const {
    OVLogging::LogBuilder builder(__FILE__, function, line);
    builder.withLevel(level).status(status);
    if (metadata_) builder.metadata(metadata_->first, metadata_->second);
    return builder;
  }

  std::optional<CommandResponse> parseDeviceId(const std::string& deviceId,
                                               const char* function = __builtin_FUNCTION(),
                                               int line = __builtin_LINE());
  void logRequested(const std::string& message, const char* function = __builtin_FUNCTION(),
                    int line = __builtin_LINE()) const {
    record(kInfo, kRequested, function, line).message(message);
  }
  std::optional<CommandResponse> resolve(const std::string& deviceId, bool logNotFound = true,
                                         const char* function = __builtin_FUNCTION(),
                                         int line = __builtin_LINE());
  std::optional<CommandResponse> checkReadOnly();

  // A refusal of the operation's own checks, with a rejected activity entry; `logged` writes
  // the warning first.
  CommandResponse refuse(const std::string& message, bool logged,
                         const char* function = __builtin_FUNCTION(), int line = __builtin_LINE());
  CommandResponse reject(DevicePropertyType property, const std::string& summary,
                         const std::string& message, int status);

  // The succeeded or failed record of a command's result; `field` is the accepted record's field.
  template <class Value>
  void logResult(const CommandResult& result, const char* accepted, const char* failed,
                 const char* field, Value value, const char* function = __builtin_FUNCTION(),
                 int line = __builtin_LINE()) const {
    if (result) {
      record(kInfo, kSucceeded, function, line).metadata(field, value).message(accepted);
    } else {
      record(kWarning, kFailed, function, line)
          .error(std::string(commandErrorMessage(result.error())))
          .message(failed);
    }
  }

  const ResolvedDevice& device() const { return device_; }
  const std::string& requestId() const { return scope_.requestId(); }
  IDeviceController& controller() const { return api_.deviceController(); }

 private:
  DeviceApiOV& api_;
  const ApiRequestScope& scope_;
  DevicePropertyType property_;
  std::string summary_;
  std::optional<std::pair<std::string, std::string>> metadata_;
  ResolvedDevice device_;
};

}  // namespace mx::core::detail
