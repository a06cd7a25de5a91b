#pragma once

#include <stdexcept>
#include <string>

// A refusal of the rig routes: machine code, client text (what()) and HTTP status.
class RigApiError : public std::runtime_error {
 public:
  RigApiError(std::string code, const std::string& message, int status)
      : std::runtime_error(message), code_(std::move(code)), status_(status) {}

  const std::string& code() const { return code_; }
  int status() const { return status_; }

 private:
  std::string code_;
  int status_;
};
