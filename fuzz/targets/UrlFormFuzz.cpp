// URL splitting of the library requests and the raw POST, and the form encoding of fields
// (texts separated by line feeds, key and value in turn).

#include "FuzzSupport.h"
#include "SyncHttpClientImpl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = mx::fuzz::textOf(data, size);
  const auto [url, fieldText] = mx::fuzz::splitAt(input, '\n');

  // Both splitters get the same text, and each must yield a path that starts with a slash, even
  // when the URL is empty or malformed.
  const auto base = SyncHttpClientImpl::splitBaseUrl(std::string(url));
  MX_FUZZ_CHECK(!base.path.empty() && base.path.front() == '/');
  MX_FUZZ_CHECK(base.base.find("://") != std::string::npos);
  const auto target = SyncHttpClientImpl::splitHostPortPath(std::string(url));
  MX_FUZZ_CHECK(!target.path.empty() && target.path.front() == '/');

  tolvex::IHttpClient::FormFields fields;
  std::string_view rest = fieldText;
  while (!rest.empty()) {
    // Each pass takes two texts, so "a\nb\nc\nd\n" gives the pairs (a, b) and (c, d) and leaves
    // rest empty, which ends the loop.
    auto [key, afterKey] = mx::fuzz::splitAt(rest, '\n');
    auto [value, afterValue] = mx::fuzz::splitAt(afterKey, '\n');
    fields.emplace_back(std::string(key), std::string(value));
    rest = afterValue;
  }
  const std::string body = SyncHttpClientImpl::encodeFormBody(fields);
  for (char c : body) {
    // The cast is needed because std::isalnum is undefined for negative values other than EOF, and
    // bytes from 0x80 up are negative where char is signed.
    const bool plain = std::isalnum(static_cast<unsigned char>(c)) ||
                       std::string_view("-._~+%=&").find(c) != std::string_view::npos;
    MX_FUZZ_CHECK(plain);
  }
  const std::string request =
      SyncHttpClientImpl::buildRawPostRequest(target.host, target.path, body);
  MX_FUZZ_CHECK(request.size() >= body.size());
  return 0;
}
