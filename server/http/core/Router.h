#pragma once

// The route table: exact paths first, then segment templates ("/api/rigs/{id}",
// "/images/{name:[A-Za-z0-9.-]+}") in registration order. A later route with the same method
// and pattern takes the earlier one's place.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "HttpMessage.h"
#include "Reply.h"
#include "Upload.h"

namespace mx::http::core {

using Handler = std::function<void(const Request&, Reply)>;

constexpr std::uint64_t kDefaultWholeBodyLimit = 2u << 20;

// How a route's body is read: whole into the request, or streamed to spool files while it
// arrives (one raw file, or the parts of a multipart form).
struct BodyPolicy {
  enum class Kind { Whole, SpoolRaw, SpoolMultipart };
  // Runs on the handler thread at each part header; `earlier` holds the headers before it.
  using PartDecider = std::function<PartDecision(const Request&, const PartHeader&,
                                                 const std::vector<PartHeader>& earlier)>;

  Kind kind = Kind::Whole;
  std::uint64_t maxBytes = kDefaultWholeBodyLimit;  // the most body bytes read; above: 413
  std::uint64_t exactLimit = 0;                     // spoolRaw: the most bytes written
  PartDecider decide;                               // spoolMultipart

  static BodyPolicy whole(std::uint64_t maxBytes = kDefaultWholeBodyLimit) {
    return BodyPolicy{Kind::Whole, maxBytes, 0, {}};
  }
  // The body goes to the file that the route's onHeader names; past `exactLimit` bytes the
  // part is marked too large and its file deleted, and the rest is read and dropped up to
  // `drainCap`.
  static BodyPolicy spoolRaw(std::uint64_t exactLimit, std::uint64_t drainCap) {
    return BodyPolicy{Kind::SpoolRaw, drainCap, exactLimit, {}};
  }
  static BodyPolicy spoolMultipart(std::uint64_t bodyCap, PartDecider decide) {
    return BodyPolicy{Kind::SpoolMultipart, bodyCap, 0, std::move(decide)};
  }
  bool streamed() const { return kind != Kind::Whole; }
};

// The answer of a streamed route's onHeader, made before any body byte is read.
struct HeaderDecision {
  std::optional<Response> answer;      // answer now: the body is never read
  std::filesystem::path rawSpoolPath;  // spoolRaw: where the body goes

  static HeaderDecision respond(Response response) { return {std::move(response), {}}; }
  static HeaderDecision spoolTo(std::filesystem::path path) { return {{}, std::move(path)}; }
  static HeaderDecision proceed() { return {}; }
};

struct RouteOptions {
  using HeaderHook = std::function<HeaderDecision(const Request&)>;
  RouteOptions(BodyPolicy bodyPolicy = BodyPolicy::whole(), HeaderHook headerHook = {})
      : body(std::move(bodyPolicy)), onHeader(std::move(headerHook)) {}

  BodyPolicy body;
  // Streamed routes only: runs on the handler thread after the pre-routing advices.
  HeaderHook onHeader;
  // The controllers' placeholders: a path ending in "/" passes the last one empty.
  bool emptyLastParam = false;
};

struct Route {
  std::vector<Method> methods;
  std::string pattern;
  Handler handler;
  RouteOptions options;
};

// A 256-entry byte set parsed from "[A-Za-z0-9.-]"; the default for "{name}" is "[^/]".
struct ByteClass {
  bool allowed[256] = {};
  static std::optional<ByteClass> parse(std::string_view text);
};

struct RouteMatch {
  const Route* route = nullptr;  // null: no route for this method
  bool pathKnown = false;        // some route has this path (405 rather than 404)
  std::vector<std::pair<std::string, std::string>> params;
};

class Router {
 public:
  // Throws std::invalid_argument for a malformed pattern.
  void add(std::initializer_list<Method> methods, std::string pattern, Handler handler,
           RouteOptions options = {});
  RouteMatch match(Method method, std::string_view path) const;
  std::size_t size() const { return routes_.size(); }
  // The routes in registration order (a replaced route keeps its place).
  const Route& route(std::size_t index) const { return routes_.at(index).route; }

 private:
  struct Segment {
    bool isParam = false;
    std::string text;  // literal, or the parameter's name
    ByteClass bytes;
  };
  struct Entry {
    Route route;
    bool exact = true;
    std::vector<Segment> segments;
  };
  void addOne(Method method, const std::string& pattern, const Handler& handler,
              const RouteOptions& options);
  static bool matchSegments(const Entry& entry, std::string_view path,
                            std::vector<std::pair<std::string, std::string>>* params);

  std::vector<Entry> routes_;
};

}  // namespace mx::http::core
