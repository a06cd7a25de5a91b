// The device's script requests: the configured path checked, then handed to the executor.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "OVLogging.h"
#include "ResponderApp.h"

namespace {

// The kinds of failure that mean the path names nothing.
bool meansNotFound(int error) {
  return error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG || error == EINVAL ||
         error == ELOOP;
}

}  // namespace

bool ResponderApp::executeConfiguredScript(const std::string& path, const char* keyName,
                                           const char* label,
                                           const std::vector<std::string>& arguments,
                                           bool waitForCompletion) {
  if (path.empty()) {
    OVPLOG_ERROR << label << ": " << keyName << " is empty";
    return false;
  }
  if (!scriptExecutor_) {
    OVPLOG_ERROR << label << ": script executor is unavailable";
    return false;
  }
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    const int error = errno;
    if (meansNotFound(error)) {
      OVPLOG_ERROR << label << ": script does not exist: " << path;
    } else {
      OVPLOG_ERROR << label << ": cannot access script '" << path << "': " << std::strerror(error);
    }
    return false;
  }
  if (::stat(path.c_str(), &status) != 0) {
    OVPLOG_ERROR << label << ": cannot inspect script '" << path << "': " << std::strerror(errno);
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    OVPLOG_ERROR << label << ": script path is not a regular file: " << path;
    return false;
  }
  return waitForCompletion ? scriptExecutor_->executeAndWait(path, arguments, label)
                           : scriptExecutor_->executeDetached(path, arguments, label);
}

bool ResponderApp::requestShutdownScript(const char* label, uint8_t resetMode,
                                         bool waitForCompletion) {
  OVPLOG_INFO << label << ": received reset mode " << unsigned(resetMode);
  return executeConfiguredScript(config_.shutdownScriptPath, "integration.shutdown_script_path",
                                 label, {}, waitForCompletion);
}

bool ResponderApp::requestFactoryResetScript(const char* label) {
  return executeConfiguredScript(config_.factoryResetScriptPath,
                                 "integration.factory_reset_script_path", label, {}, false);
}

bool ResponderApp::requestSoftwareUpdateScript(const char* label, const std::string& filePath) {
  if (filePath.empty()) {
    OVPLOG_ERROR << label << ": software update file path is empty";
    return false;
  }
  return executeConfiguredScript(config_.softwareUpdateScriptPath,
                                 "integration.software_update_script_path", label, {filePath},
                                 false);
}
