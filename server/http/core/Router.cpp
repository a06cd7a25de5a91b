#include "Router.h"

#include <stdexcept>

namespace mx::http::core {

std::optional<ByteClass> ByteClass::parse(std::string_view text) {
  if (text.size() < 3 || text.front() != '[' || text.back() != ']') return std::nullopt;
  std::string_view body = text.substr(1, text.size() - 2);
  bool negate = !body.empty() && body.front() == '^';
  if (negate) body.remove_prefix(1);
  if (body.empty()) return std::nullopt;
  ByteClass result;
  for (std::size_t i = 0; i < body.size(); ++i) {
    auto from = static_cast<unsigned char>(body[i]);
    unsigned char to = from;
    // "a-z" is a range; a "-" first or last is itself.
    if (i + 2 < body.size() && body[i + 1] == '-') {
      to = static_cast<unsigned char>(body[i + 2]);
      if (to < from) return std::nullopt;
      i += 2;
    }
    for (unsigned c = from; c <= to; ++c) result.allowed[c] = true;
  }
  if (negate)
    for (bool& b : result.allowed) b = !b;
  return result;
}

namespace {
ByteClass notSlash() {
  ByteClass c;
  for (bool& b : c.allowed) b = true;
  c.allowed[static_cast<unsigned char>('/')] = false;
  return c;
}
}  // namespace

void Router::add(std::initializer_list<Method> methods, std::string pattern, Handler handler,
                 RouteOptions options) {
  if (pattern.empty() || pattern.front() != '/')
    throw std::invalid_argument("Route pattern must start with '/': " + pattern);
  for (Method m : methods) addOne(m, pattern, handler, options);
}

void Router::addOne(Method method, const std::string& pattern, const Handler& handler,
                    const RouteOptions& options) {
  Entry entry;
  entry.route = Route{{method}, pattern, handler, options};
  std::size_t pos = 1;
  while (true) {
    std::size_t end = pattern.find('/', pos);
    std::string_view text = std::string_view(pattern).substr(
        pos, end == std::string::npos ? std::string::npos : end - pos);
    Segment segment;
    if (!text.empty() && text.front() == '{') {
      if (text.back() != '}') throw std::invalid_argument("Bad route parameter in " + pattern);
      std::string_view inner = text.substr(1, text.size() - 2);
      std::size_t colon = inner.find(':');
      segment.isParam = true;
      segment.text = std::string(inner.substr(0, colon));
      segment.bytes = notSlash();
      if (colon != std::string_view::npos) {
        std::string_view cls = inner.substr(colon + 1);
        if (cls.size() < 2 || cls.back() != '+')
          throw std::invalid_argument("Route class must end with '+': " + pattern);
        auto parsed = ByteClass::parse(cls.substr(0, cls.size() - 1));
        if (!parsed) throw std::invalid_argument("Bad route class in " + pattern);
        segment.bytes = *parsed;
        segment.bytes.allowed[static_cast<unsigned char>('/')] = false;
      }
      if (segment.text.empty()) throw std::invalid_argument("Unnamed route parameter: " + pattern);
      entry.exact = false;
    } else {
      segment.text = std::string(text);
    }
    entry.segments.push_back(std::move(segment));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  for (Entry& existing : routes_) {
    if (existing.route.pattern == pattern && existing.route.methods.front() == method) {
      existing = std::move(entry);
      return;
    }
  }
  routes_.push_back(std::move(entry));
}

bool Router::matchSegments(const Entry& entry, std::string_view path,
                           std::vector<std::pair<std::string, std::string>>* params) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t pos = 1;
  std::size_t index = 0;
  std::vector<std::pair<std::string, std::string>> found;
  while (true) {
    if (index >= entry.segments.size()) return false;
    std::size_t end = path.find('/', pos);
    std::string_view text =
        path.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    const Segment& segment = entry.segments[index];
    if (segment.isParam) {
      const bool last = end == std::string_view::npos && index + 1 == entry.segments.size();
      if (text.empty() && !(last && entry.route.options.emptyLastParam)) return false;
      for (char c : text)
        if (!segment.bytes.allowed[static_cast<unsigned char>(c)]) return false;
      found.emplace_back(segment.text, std::string(text));
    } else if (text != segment.text) {
      return false;
    }
    ++index;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  if (index != entry.segments.size()) return false;
  if (params) *params = std::move(found);
  return true;
}

RouteMatch Router::match(Method method, std::string_view path) const {
  RouteMatch result;
  // HEAD is answered by the GET route.
  auto accepts = [&](const Entry& e) {
    Method m = e.route.methods.front();
    return m == method || (method == Method::Head && m == Method::Get);
  };
  for (const Entry& e : routes_) {
    if (!e.exact || e.route.pattern != path) continue;
    result.pathKnown = true;
    if (accepts(e)) {
      result.route = &e.route;
      return result;
    }
  }
  for (const Entry& e : routes_) {
    if (e.exact) continue;
    std::vector<std::pair<std::string, std::string>> params;
    if (!matchSegments(e, path, &params)) continue;
    result.pathKnown = true;
    if (accepts(e)) {
      result.route = &e.route;
      result.params = std::move(params);
      return result;
    }
  }
  return result;
}

}  // namespace mx::http::core
