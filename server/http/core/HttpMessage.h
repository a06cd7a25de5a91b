#pragma once

// The request and response types handlers see. They carry std types only, so nothing above
// the layer needs the HTTP library.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mx::http::core {

enum class Method { Get, Head, Post, Put, Delete, Options, Patch, Other };

Method methodFromText(std::string_view text);
std::string_view methodText(Method method);
// POST, PUT, DELETE and PATCH: the methods a foreign page must not send us.
bool isUnsafeMethod(Method method);

// Header fields; names compare without regard to case, order and repeats are kept.
class Headers {
 public:
  std::optional<std::string_view> get(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  void set(std::string name, std::string value);
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool equalsIgnoringCase(std::string_view a, std::string_view b);

struct UploadResult;

// A file opened by whoever decided to send it; the layer streams it and closes the descriptor.
struct OpenFile {
  int fd = -1;
  std::uint64_t size = 0;
};

struct Request {
  Method method = Method::Other;
  std::string methodName;
  std::string target;  // raw request-target
  std::string path;    // percent-decoded once, without the query
  std::string query;   // raw query text
  Headers headers;
  std::string body;                                         // whole-body routes only
  std::string peer;                                         // "127.0.0.1:53122"
  std::vector<std::pair<std::string, std::string>> params;  // template captures
  std::shared_ptr<UploadResult> uploadResult;               // streamed routes, set by the layer

  std::string_view param(std::string_view name) const;
  // Streamed routes: the body's parts, for the route's handler to take files from; null on
  // whole-body routes.
  UploadResult* upload() const { return uploadResult.get(); }
  // First value of a query parameter, percent-decoded, '+' read as a space.
  std::optional<std::string> queryParam(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  std::optional<OpenFile> file;  // streamed in place of `body`
  bool closeConnection = false;

  Response() = default;
  explicit Response(unsigned statusCode) : status(statusCode) {}
  Response(Response&& other) noexcept;
  Response& operator=(Response&& other) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();

  static Response json(unsigned status, std::string compactText);
  static Response text(unsigned status, std::string body, std::string contentType);
  static Response redirect(unsigned status, std::string location);
};

// Reason phrase for a status, including those the HTTP library has no name for.
std::string_view reasonPhrase(unsigned status);

}  // namespace mx::http::core
