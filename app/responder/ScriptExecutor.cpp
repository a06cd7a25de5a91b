/*
 * Refuses each script run with an error line in the log and a false result; createScriptExecutor
 * hands out this refusing executor.
 */
#include "ScriptExecutor.h"

#include "OVLogging.h"

bool UnsupportedScriptExecutor::executeDetached(const std::string& path,
                                                const std::vector<std::string>&,
                                                const char* label) {
  // A null or empty label is replaced by "script", so the message still has a subject.
  OVPLOG_ERROR << (label != nullptr && *label != '\0' ? label : "script")
               << ": script execution is not supported on this platform (" << path << ")";
  return false;
}

bool UnsupportedScriptExecutor::executeAndWait(const std::string& path,
                                               const std::vector<std::string>& arguments,
                                               const char* label) {
  // Nothing gets started, so there is nothing to wait for.
  return executeDetached(path, arguments, label);
}

std::unique_ptr<ScriptExecutor> createScriptExecutor() {
  return std::make_unique<UnsupportedScriptExecutor>();
}
