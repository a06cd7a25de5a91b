#pragma once

#include <stdexcept>

// Refusals of the rig runtime; the routes map each to its status, the text is the reply.
class RigRuntimeForbiddenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class RigRuntimeNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class RigRuntimeConflictError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class RigRuntimeStartFailedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
