#pragma once

// The routes through which a client (or the parent of a demo child) reads and steers the
// runtime, and those that start, stop and watch the demo server the server runs as a child.

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>
#include <utility>

#include "Router.h"

namespace mx::http::core {
class WorkerPool;
}

namespace mx::http {

// The runtime's own controls; an empty callable answers 501.
struct RuntimeControlCallables {
  std::function<nlohmann::json()> state;
  std::function<nlohmann::json()> pause;
  std::function<nlohmann::json()> resume;
  // The flag tells whether the reset was accepted (202) or refused (409).
  std::function<std::pair<nlohmann::json, bool>()> reset;
};

// What a demo lifecycle operation refuses with.
class DemoLifecycleError : public std::runtime_error {
 public:
  enum class Kind { Unsupported, Conflict, StartFailed };
  DemoLifecycleError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// The demo server's lifecycle as the routes see it. Each operation returns the demo state
// document; start and stop block for the transition.
class IDemoLifecycle {
 public:
  virtual ~IDemoLifecycle() = default;
  virtual nlohmann::json state() = 0;
  virtual nlohmann::json start() = 0;
  virtual nlohmann::json stop() = 0;
};

// GET "/api/server/state", POST "/api/server/pause", "/resume" and "/reset". The callables
// are read when a request comes and run on the handler thread.
void registerRuntimeControlRoutes(core::Router& router,
                                  std::shared_ptr<const RuntimeControlCallables> callables);

// GET "/api/demo/state" on the handler thread; POST "/api/demo/start" and "/api/demo/stop"
// as worker jobs that hold the service and answer from there. A full pool throws
// std::system_error in the handler, which the layer answers 500.
void registerDemoLifecycleRoutes(core::Router& router, std::shared_ptr<IDemoLifecycle> demo,
                                 core::WorkerPool& workers);

}  // namespace mx::http
