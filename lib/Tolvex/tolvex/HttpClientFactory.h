#pragma once

// The process-wide factory through which every Tolvex device record gets its HTTP client. The
// controller installs its platform's factory and puts the previous one back when it goes.

#include <memory>

#include "IHttpClient.h"

namespace tolvex {

using HttpClientFactory = std::unique_ptr<IHttpClient> (*)();

// Replaces the installed factory; null uninstalls it.
void setHttpClientFactory(HttpClientFactory factory);
// The installed factory, or null.
HttpClientFactory httpClientFactory();
// A new client from the installed factory, or null when none is installed.
std::unique_ptr<IHttpClient> createHttpClient();

}  // namespace tolvex
