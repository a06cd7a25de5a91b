#pragma once

// Our client for the crash-report service's envelope protocol: sessions and message events,
// written to an outbox before they are sent by one sender thread, so what could not be sent
// goes out at the next start.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "SentryEvent.h"

struct SentryClientOptions {
  std::string dsn;
  std::filesystem::path databasePath;  // the crash-report folder; "outbox" is made inside it
  std::string release;
  std::string environment;
  std::string installId;  // the session's "did"
  std::chrono::milliseconds flushTimeout{2000};
  std::chrono::seconds connectTimeout{5};
  std::chrono::seconds exchangeTimeout{10};
};

class SentryClient {
 public:
  // Nothing (and a logged reason) when the DSN cannot be split or is refused, or the outbox
  // cannot be made. Starts a session; the one a previous run left open is closed first, as
  // "crashed" when that run left its dump, else "abnormal".
  static std::unique_ptr<SentryClient> start(SentryClientOptions options);
  ~SentryClient();  // close()
  SentryClient(const SentryClient&) = delete;
  SentryClient& operator=(const SentryClient&) = delete;

  void setTag(const std::string& key, const std::string& value);
  void setContext(const std::string& name, std::map<std::string, std::string> members);
  // Members "id", "email", "username" that are known; nothing removes the user.
  void setUser(std::optional<std::map<std::string, std::string>> user);
  void captureEvent(const SentryEvent& event);

  // Ends the session as "exited" and waits at most flushTimeout for the outbox to be sent.
  void close();
  // Drops everything not yet sent (consent withdrawn).
  void discardOutbox();

  // The name the crash handler gives a dump of this run, "<uuid>.dmp".
  const std::string& crashDumpName() const;

  struct Shared;

 private:
  explicit SentryClient(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};
