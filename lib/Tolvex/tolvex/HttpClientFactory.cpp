#include "HttpClientFactory.h"

#include <atomic>

namespace tolvex {

namespace {
// Installed on the controller's thread, read by whichever thread creates a device record.
std::atomic<HttpClientFactory> installedFactory{nullptr};
}  // namespace

void setHttpClientFactory(HttpClientFactory factory) { installedFactory.store(factory); }

HttpClientFactory httpClientFactory() { return installedFactory.load(); }

std::unique_ptr<IHttpClient> createHttpClient() {
  HttpClientFactory factory = installedFactory.load();
  if (factory == nullptr) return nullptr;
  return factory();
}

}  // namespace tolvex
