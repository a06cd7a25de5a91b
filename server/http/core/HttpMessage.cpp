#include "HttpMessage.h"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "PathText.h"

namespace mx::http::core {

namespace {
constexpr std::array<std::pair<Method, std::string_view>, 7> kMethods{{
    {Method::Get, "GET"},
    {Method::Head, "HEAD"},
    {Method::Post, "POST"},
    {Method::Put, "PUT"},
    {Method::Delete, "DELETE"},
    {Method::Options, "OPTIONS"},
    {Method::Patch, "PATCH"},
}};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

Method methodFromText(std::string_view text) {
  for (const auto& [method, name] : kMethods)
    if (name == text) return method;
  return Method::Other;
}

std::string_view methodText(Method method) {
  for (const auto& [m, name] : kMethods)
    if (m == method) return name;
  return "OTHER";
}

bool isUnsafeMethod(Method method) {
  return method == Method::Post || method == Method::Put || method == Method::Delete ||
         method == Method::Patch;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (equalsIgnoringCase(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::size_t Headers::count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(fields_.begin(), fields_.end(), [&](const auto& f) {
    return equalsIgnoringCase(f.first, name);
  }));
}

void Headers::set(std::string name, std::string value) {
  remove(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalsIgnoringCase(f.first, name); });
}

std::string_view Request::param(std::string_view name) const {
  for (const auto& [n, v] : params)
    if (n == name) return v;
  return {};
}

std::optional<std::string> Request::queryParam(std::string_view name) const {
  return queryParameter(query, name);
}

Response::Response(Response&& other) noexcept
    : status(other.status),
      headers(std::move(other.headers)),
      body(std::move(other.body)),
      file(std::exchange(other.file, std::nullopt)),
      closeConnection(other.closeConnection) {}

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    if (file && file->fd >= 0) ::close(file->fd);
    status = other.status;
    headers = std::move(other.headers);
    body = std::move(other.body);
    file = std::exchange(other.file, std::nullopt);
    closeConnection = other.closeConnection;
  }
  return *this;
}

Response::~Response() {
  if (file && file->fd >= 0) ::close(file->fd);
}

Response Response::json(unsigned status, std::string compactText) {
  return text(status, std::move(compactText), "application/json");
}

Response Response::text(unsigned status, std::string body, std::string contentType) {
  Response r(status);
  r.headers.set("Content-Type", std::move(contentType));
  r.body = std::move(body);
  return r;
}

Response Response::redirect(unsigned status, std::string location) {
  Response r(status);
  r.headers.set("Location", std::move(location));
  return r;
}

std::string_view reasonPhrase(unsigned status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 306:
      return "Switch Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 499:
      return "Client Closed Request";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    // Every code a command reply may carry has its own phrase.
    case 102:
      return "Processing";
    case 203:
      return "Non-Authoritative Information";
    case 205:
      return "Reset Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 305:
      return "Use Proxy";
    case 402:
      return "Payment Required";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 424:
      return "Failed Dependency";
    case 451:
      return "Unavailable For Legal Reasons";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "Unknown";
  }
}

}  // namespace mx::http::core
