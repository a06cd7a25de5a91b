#pragma once

// Runs the host scripts a device hands events to (shutdown, factory reset, software update).
//
// The only executor of this project is UnsupportedScriptExecutor, which refuses every run:
// nothing here spawns a process. A real executor, if one is ever added, must run only a fixed
// path chosen at start-up, pass the arguments as an argv array with no shell in between, stay
// off unless explicitly enabled, and never take its path from the web API or an uploaded
// configuration. executeDetached returns once the script has started, executeAndWait once it
// has ended (true for a run that succeeded); the label only serves messages.

#include <memory>
#include <string>
#include <vector>

class ScriptExecutor {
 public:
  virtual ~ScriptExecutor() = default;
  virtual bool executeDetached(const std::string& path, const std::vector<std::string>& arguments,
                               const char* label) = 0;
  virtual bool executeAndWait(const std::string& path, const std::vector<std::string>& arguments,
                              const char* label) = 0;
};

// Logs "<label>: script execution is not supported on this platform (<path>)" and refuses.
class UnsupportedScriptExecutor : public ScriptExecutor {
 public:
  bool executeDetached(const std::string& path, const std::vector<std::string>& arguments,
                       const char* label) override;
  bool executeAndWait(const std::string& path, const std::vector<std::string>& arguments,
                      const char* label) override;
};

// The executor a device installs: always the refusing one.
std::unique_ptr<ScriptExecutor> createScriptExecutor();
