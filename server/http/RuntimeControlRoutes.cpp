#include "RuntimeControlRoutes.h"

#include <nlohmann/json.hpp>

#include "ApiResponse.h"
#include "OVLogging.h"
#include "WorkerPool.h"

namespace mx::http {

namespace {

using nlohmann::json;
using Callable = std::function<json()>;

constexpr const char* kControlFunction =
    "HttpServer::registerRuntimeControlRoutes::<lambda_2>::operator ()";
constexpr const char* kResetFunction =
    "HttpServer::registerRuntimeControlRoutes::<lambda_6>::operator ()";
constexpr const char* kDemoFunction =
    "HttpServer::registerDemoLifecycleRoutes::<lambda_1>::operator ()";

json errorBody(const char* code, const std::string& message) {
  return {{"code", code}, {"message", message}};
}

void logFailure(const char* function, int line, const char* message, const char* text) {
  OVLogging::LogBuilder(__FILE__, function, line)
      .withLevel(4)
      .error(text ? text : "")
      .message(message);
}

void respondRuntimeControlUnsupported(const core::Reply& reply) {
  response::json(reply, 501,
                 errorBody("not_implemented", "This server does not support runtime control"));
}

void respondRuntimeControlFailed(const core::Reply& reply) {
  response::json(reply, 500, errorBody("runtime_control_failed", std::string(kRetryText)));
}

void invokeRuntimeControl(const core::Reply& reply, const Callable& callable) {
  if (!callable) return respondRuntimeControlUnsupported(reply);
  json document;
  try {
    document = callable();
  } catch (const std::exception& error) {
    logFailure(kControlFunction, __LINE__, "Runtime control request failed", error.what());
    return respondRuntimeControlFailed(reply);
  }
  response::json(reply, 200, document);
}

void resetRuntime(const core::Reply& reply, const RuntimeControlCallables& callables) {
  if (!callables.reset) return respondRuntimeControlUnsupported(reply);
  std::pair<json, bool> result;
  try {
    result = callables.reset();
  } catch (const std::exception& error) {
    logFailure(kResetFunction, __LINE__, "Runtime reset request failed", error.what());
    return respondRuntimeControlFailed(reply);
  }
  response::json(reply, result.second ? 202 : 409, result.first);
}

using DemoOperation = json (IDemoLifecycle::*)();

void runDemoRequest(const core::Reply& reply, IDemoLifecycle& demo, DemoOperation operation) {
  json document;
  try {
    document = (demo.*operation)();
  } catch (const DemoLifecycleError& error) {
    using Kind = DemoLifecycleError::Kind;
    if (error.kind() == Kind::Unsupported)
      return response::json(reply, 503, errorBody("demo_unsupported", error.what()));
    if (error.kind() == Kind::Conflict)
      return response::json(reply, 409, errorBody("demo_transition_in_progress", error.what()));
    logFailure(kDemoFunction, __LINE__, "Demo startup request failed", error.what());
    return response::json(reply, 500, errorBody("demo_start_failed", error.what()));
  } catch (const std::exception& error) {
    logFailure(kDemoFunction, __LINE__, "Demo lifecycle request failed", error.what());
    return response::json(reply, 500,
                          errorBody("demo_request_failed", "Demo lifecycle request failed"));
  }
  response::json(reply, 200, document);
}

}  // namespace

void registerRuntimeControlRoutes(core::Router& router,
                                  std::shared_ptr<const RuntimeControlCallables> callables) {
  if (!callables) callables = std::make_shared<const RuntimeControlCallables>();
  using Member = std::function<json()> RuntimeControlCallables::*;
  const std::pair<const char*, Member> simple[] = {
      {"/api/server/state", &RuntimeControlCallables::state},
      {"/api/server/pause", &RuntimeControlCallables::pause},
      {"/api/server/resume", &RuntimeControlCallables::resume}};
  for (const auto& entry : simple) {
    const Member member = entry.second;
    const char* path = entry.first;
    const core::Method method =
        member == &RuntimeControlCallables::state ? core::Method::Get : core::Method::Post;
    router.add({method}, path, [callables, member](const core::Request&, core::Reply reply) {
      invokeRuntimeControl(reply, (*callables).*member);
    });
  }
  router.add(
      {core::Method::Post}, "/api/server/reset",
      [callables](const core::Request&, core::Reply reply) { resetRuntime(reply, *callables); });
}

void registerDemoLifecycleRoutes(core::Router& router, std::shared_ptr<IDemoLifecycle> demo,
                                 core::WorkerPool& workers) {
  if (!demo) return;
  router.add({core::Method::Get}, "/api/demo/state",
             [demo](const core::Request&, core::Reply reply) {
               runDemoRequest(reply, *demo, &IDemoLifecycle::state);
             });
  // A transition takes seconds (the child's start is polled); the handler thread stays free.
  const std::pair<const char*, DemoOperation> transitions[] = {
      {"/api/demo/start", &IDemoLifecycle::start}, {"/api/demo/stop", &IDemoLifecycle::stop}};
  core::WorkerPool* pool = &workers;
  for (const auto& entry : transitions) {
    const DemoOperation operation = entry.second;
    const char* path = entry.first;
    router.add({core::Method::Post}, path,
               [demo, pool, operation](const core::Request&, core::Reply reply) {
                 pool->submit([demo, reply, operation](const std::stop_token&) {
                   runDemoRequest(reply, *demo, operation);
                 });
               });
  }
}

}  // namespace mx::http
