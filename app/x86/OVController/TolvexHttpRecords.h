#pragma once

// Shared pieces of the Tolvex HTTP clients' structured records and status mapping.

#include <string>

#include "IHttpClient.h"
#include "OVLogging.h"

inline constexpr const char* kTolvexHttpGetEvent = "protocol.tolvex.http_get";
inline constexpr const char* kTolvexHttpPostEvent = "protocol.tolvex.http_post";
inline constexpr const char* kTolvexHttpUploadEvent = "protocol.tolvex.http_upload";
// The record's status field for a request that got no usable response.
inline constexpr int kTolvexStatusFailed = 2;

// Every record of a request carries the caller's request id, also an empty one.
#define TOLVEX_HTTP_RECORD(level, eventName, url, requestId) \
  OVLOG(level).event(eventName).requestId(requestId).metadata("url", url)

// Statuses from successFirst to successLast succeed, 401 and 403 ask for authentication, 404
// is NotFound where the operation tells it apart, anything else is a device error.
tolvex::HttpResult tolvexResultForStatus(int status, int successFirst, int successLast,
                                         bool notFoundOfItsOwn);
