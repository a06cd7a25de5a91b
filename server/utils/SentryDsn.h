#pragma once

// The crash-report DSN, "<scheme>://<public key>@<host>/<project id>", split once for both the
// crash-report client and the artifact uploader.

#include <optional>
#include <string>
#include <string_view>

struct SentryDsn {
  std::string scheme;
  std::string publicKey;
  std::string host;  // may carry a port
  std::string projectId;

  // "<scheme>://<host>"
  std::string endpointBase() const { return scheme + "://" + host; }
};

// Nothing when the text is not of that form or the key, host or project id is empty; trailing
// "/" of the project id are dropped.
std::optional<SentryDsn> splitSentryDsn(std::string_view dsn);

// Whether requests may go to the endpoint: https anywhere, plain http only to a loopback host
// (what is sent carries the install id and logs).
bool sentryEndpointAllowed(std::string_view scheme, std::string_view host);

// RFC 3986 percent-encoding of everything but the unreserved characters.
std::string percentEncode(std::string_view text);
