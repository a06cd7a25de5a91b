#pragma once

// The route table: exact paths first, then segment templates ("/api/rigs/{id}",
// "/images/{name:[A-Za-z0-9.-]+}") in registration order. A later route with the same method
// and pattern takes the earlier one's place.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "HttpMessage.h"
#include "Reply.h"

namespace mx::http::core {

using Handler = std::function<void(const Request&, Reply)>;

constexpr std::uint64_t kDefaultWholeBodyLimit = 2u << 20;

// How a route's body is read. Only whole bodies for now, each route with its own cap.
struct BodyPolicy {
  std::uint64_t maxBytes = kDefaultWholeBodyLimit;
  static BodyPolicy whole(std::uint64_t maxBytes = kDefaultWholeBodyLimit) {
    return BodyPolicy{maxBytes};
  }
};

struct RouteOptions {
  BodyPolicy body = BodyPolicy::whole();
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
