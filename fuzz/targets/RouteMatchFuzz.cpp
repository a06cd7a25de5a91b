// Route matching over a fixed table: a match's captures are never empty, never hold "/", and
// obey their byte class.

#include "FuzzSupport.h"
#include "Router.h"

namespace {
const mx::http::core::Router& table() {
  static const mx::http::core::Router router = [] {
    mx::http::core::Router r;
    mx::http::core::Handler h = [](const mx::http::core::Request&, mx::http::core::Reply) {};
    using mx::http::core::Method;
    r.add({Method::Get, Method::Post}, "/api/rigs", h);
    r.add({Method::Get, Method::Put, Method::Delete}, "/api/rigs/{id}", h);
    r.add({Method::Get}, "/api/rigs/{id}/archive", h);
    r.add({Method::Get}, "/api/server/dashboard/images/{name:[A-Za-z0-9.-]+}", h);
    r.add({Method::Post}, "/api/device/{deviceId}/rdm-ftc/upload", h);
    return r;
  }();
  return router;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto method = static_cast<mx::http::core::Method>(data[0] % 8);
  std::string_view path = mx::fuzz::textOf(data + 1, size - 1);
  auto match = table().match(method, path);
  if (match.route) MX_FUZZ_CHECK(match.pathKnown);
  for (const auto& [name, value] : match.params) {
    MX_FUZZ_CHECK(!value.empty() && value.find('/') == std::string::npos);
    if (name == "name") {
      for (char c : value)
        MX_FUZZ_CHECK((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-');
    }
  }
  return 0;
}
