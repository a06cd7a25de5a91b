#include "TolvexHttpRequestLog.h"

#include <httplib.h>

#include "OVLogging.h"
#include "TolvexPinRedaction.h"

namespace {

constexpr size_t kExcerptBytes = 100;
// Both lines name the same function, whichever path writes them.
constexpr const char* kLogFunction = "void TolvexHttpRequestLog::log()";

#define REQUEST_LOG_LINE(severity)               \
  if (!OVLogging::Logger::isEnabled(severity)) { \
  } else                                         \
    OVLogging::PlainRecord(severity, kLogFunction, __LINE__).stream()

}  // namespace

TolvexHttpRequestLog::TolvexHttpRequestLog(std::string method, std::string url)
    : method(std::move(method)), url(std::move(url)), start(std::chrono::steady_clock::now()) {}

TolvexHttpRequestLog::~TolvexHttpRequestLog() {
  if (!logged) writeWithoutResponse(httplib::to_string(httplib::Error::Unknown));
}

int64_t TolvexHttpRequestLog::elapsedMs() const {
  auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000;
}

void TolvexHttpRequestLog::log(const httplib::Result& result) {
  logged = true;
  if (!result) {
    writeWithoutResponse(httplib::to_string(result.error()));
    return;
  }
  REQUEST_LOG_LINE(OVLogging::Severity::verbose)
      << "Tolvex HTTP " << method << ' ' << url << " completed in " << elapsedMs()
      << " ms, status=" << result->status << ", error=" << httplib::to_string(result.error())
      << ", content=\"" << contentExcerpt(result->body) << '"';
}

void TolvexHttpRequestLog::writeWithoutResponse(const std::string& errorText) {
  logged = true;
  REQUEST_LOG_LINE(OVLogging::Severity::warning)
      << "Tolvex HTTP " << method << ' ' << url << " completed without response in " << elapsedMs()
      << " ms, error=" << errorText;
}

std::string TolvexHttpRequestLog::contentExcerpt(std::string_view body) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The node's settings page carries its front-panel PIN.
  const std::string shown = tolvex::redactPinNumbers(body.substr(0, kExcerptBytes));
  for (unsigned char c : shown) {
    if (c >= 0x20 && c <= 0x7E && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}
