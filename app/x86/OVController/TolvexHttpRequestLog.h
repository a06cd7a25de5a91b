#pragma once

// One plain request line per library request to a Tolvex node: method, URL, elapsed time,
// status and an excerpt of the body, or that no response came.

#include <chrono>
#include <string>
#include <string_view>

namespace httplib {
class Result;
}

class TolvexHttpRequestLog {
 public:
  TolvexHttpRequestLog(std::string method, std::string url);
  // Writes the line without response when `log` was never called.
  ~TolvexHttpRequestLog();
  TolvexHttpRequestLog(const TolvexHttpRequestLog&) = delete;
  TolvexHttpRequestLog& operator=(const TolvexHttpRequestLog&) = delete;

  void log(const httplib::Result& result);

  // The first 100 bytes, printable ASCII kept, everything else (backslash too) as \xHH.
  static std::string contentExcerpt(std::string_view body);

 private:
  void writeWithoutResponse(const std::string& errorText);
  int64_t elapsedMs() const;

  std::string method;
  std::string url;
  std::chrono::steady_clock::time_point start;
  bool logged = false;
};
