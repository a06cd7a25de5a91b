/*
 * Passes network requests to the core and turns what comes back into one HTTP reply each. Apart
 * from the live handler, which never reaches the core, each method makes its core call inside a
 * try that fills a local value. Failures are answered with an error status, and the success reply
 * is sent only after the try. Sending it there keeps an exception thrown while replying from being
 * mistaken for a failed operation and answered a second time. The only member used is the core
 * pointer, so no state passes from one request to the next.
 */
#include "NetworkHttpOV.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "ApiResponse.h"
#include "NetworkApiOVBase.h"
#include "NetworkNotFoundError.h"
#include "OVLogging.h"

namespace mx::http {

namespace {

using mx::core::NetworkNotFoundError;
using Reply = core::Reply;
using nlohmann::json;

// Values for the status field of a log record. An unknown group or a missing Rig is logged as
// kRejected, while a 500 sent through failed() is logged as kFailed.
enum Outcome { kSucceeded = 1, kFailed = 2, kRejected = 3 };

// Stands in for what() in the catch-all branches, where the thrown object offers no text.
constexpr const char* kUnknownError = "Unknown error";
constexpr const char* kEnumsFailed = "Error building Tolvex enum dictionaries response";
constexpr const char* kEnumsUnknown = "Unknown error building Tolvex enum dictionaries response";

// The warning of a failed operation, then the 500 (whose text the client never sees).
void failed(const Reply& reply, const char* event, const char* message, const std::string& error) {
  OVLOG(3).event(event).status(kFailed).error(error).message(message);
  response::msg(reply, 500, error);
}

// Shared by delete and update, which both have a group id to put in the record. The core's own
// text goes into the log and into the 404.
void groupNotFound(const Reply& reply, const char* event, const std::string& groupId,
                   const NetworkNotFoundError& error) {
  OVLOG(3)
      .event(event)
      .status(kRejected)
      .metadata("groupId", groupId)
      .error(error.what())
      .message("Group not found");
  response::msg(reply, 404, error.what());
}

}  // namespace

// Replies 200 with the core's result, 404 for an unknown group and 500 for any other exception.
void NetworkHttpOV::networkGroupsGroupIdDelete(const Request&, Reply reply, std::string groupId) {
  constexpr const char* kEvent = "api.group.delete";
  json result;
  try {
    result = core_->networkGroupsGroupIdDelete(groupId);
  } catch (const NetworkNotFoundError& error) {
    groupNotFound(reply, kEvent, groupId, error);
    return;
  } catch (const std::exception& error) {
    failed(reply, kEvent, "Error deleting group", error.what());
    return;
  } catch (...) {
    failed(reply, kEvent, "Error deleting group", kUnknownError);
    return;
  }
  OVLOG(2).event(kEvent).status(kSucceeded).metadata("groupId", groupId).message("Group deleted");
  response::json(reply, 200, result);
}

void NetworkHttpOV::networkGroupsGroupIdPost(
    const Request&, Reply reply, std::string groupId,
    org::openapitools::server::model::UpdateDeviceGroup body) {
  constexpr const char* kEvent = "api.group.update";
  json result;
  try {
    // The result becomes JSON inside the try, so a failure in that conversion is answered like a
    // failure of the update itself.
    result = core_->networkGroupsGroupIdPost(groupId, body);
  } catch (const NetworkNotFoundError& error) {
    groupNotFound(reply, kEvent, groupId, error);
    return;
  } catch (const std::invalid_argument& error) {
    // std::invalid_argument is also a std::exception, so its catch has to stand before the general
    // one, or bad input would be answered with 500 instead of 400. No record is logged here.
    response::msg(reply, 400, error.what());
    return;
  } catch (const std::exception& error) {
    failed(reply, kEvent, "Error updating group", error.what());
    return;
  } catch (...) {
    failed(reply, kEvent, "Error updating group", kUnknownError);
    return;
  }
  OVLOG(2).event(kEvent).status(kSucceeded).metadata("groupId", groupId).message("Group updated");
  response::json(reply, 200, result);
}

void NetworkHttpOV::networkGroupsPost(const Request&, Reply reply,
                                      org::openapitools::server::model::CreateDeviceGroup body) {
  constexpr const char* kEvent = "api.group.create";
  json created;
  try {
    created = core_->networkGroupsPost(body);
  } catch (const NetworkNotFoundError& error) {
    // No open Rig to hold the group: the client's to fix, as an unknown group is.
    OVLOG(3).event(kEvent).status(kRejected).error(error.what()).message("Group not created");
    // groupNotFound() is not used, since there is no group id to log before the group exists.
    response::msg(reply, 404, error.what());
    return;
  } catch (const std::invalid_argument& error) {
    response::msg(reply, 400, error.what());
    return;
  } catch (const std::exception& error) {
    failed(reply, kEvent, "Error creating group", error.what());
    return;
  } catch (...) {
    failed(reply, kEvent, "Error creating group", kUnknownError);
    return;
  }
  // 201 rather than 200, because a new group now exists; the body is what the core returned for
  // it.
  response::json(reply, 201, created);
  OVLOG(2).event(kEvent).status(kSucceeded).message("Group created");
}

// Status 426 tells the client to change protocol. The core is not asked, so the answer is the same
// whatever state the network is in.
void NetworkHttpOV::networkLiveGet(const Request& request, Reply reply) {
  OVLOG(2)
      .metadata("peer", request.peer)
      .message("HTTP GET /api/network/live (WebSocket required)");
  response::msg(reply, 426, "network/live is available over WebSocket only");
}

void NetworkHttpOV::networkTolvexEnumsGet(const Request&, Reply reply) {
  // Starts as an object so that an empty set of dictionaries is sent as {} and not as null.
  json dictionaries = json::object();
  try {
    for (auto& [name, values] : core_->networkTolvexEnumsGet()) dictionaries[name] = values;
  } catch (const std::exception& error) {
    OVLOG(3).error(error.what()).message(kEnumsFailed);
    response::msg(reply, 500, error.what());
    return;
  } catch (...) {
    OVLOG(3).message(kEnumsUnknown);
    // The client gets the logged sentence plus a full stop.
    response::msg(reply, 500, std::string(kEnumsUnknown) + ".");
    return;
  }
  response::json(reply, 200, dictionaries);
}

// Has no 400 or 404 branch, unlike the group handlers: an exception of any type from the core,
// std::invalid_argument included, ends as a 500. Success is answered without a log record.
void NetworkHttpOV::networkRediscoverPost(
    const Request&, Reply reply, org::openapitools::server::model::FasterDiscoveryRequest body) {
  constexpr const char* kEvent = "api.network.rediscover";
  json result;
  try {
    result = core_->networkRediscoverPost(body);
  } catch (const std::exception& error) {
    failed(reply, kEvent, "Error during faster discovery", error.what());
    return;
  } catch (...) {
    failed(reply, kEvent, "Error during faster discovery", kUnknownError);
    return;
  }
  response::json(reply, 200, result);
}

// Follows the same path as networkRediscoverPost, with its own event name in the failure record.
void NetworkHttpOV::networkReorderDevices(const Request&, Reply reply,
                                          org::openapitools::server::model::EditDeviceOrder body) {
  constexpr const char* kEvent = "api.device.chain_reorder";
  json result;
  try {
    result = core_->networkReorderDevices(body);
  } catch (const std::exception& error) {
    failed(reply, kEvent, "Error reordering devices", error.what());
    return;
  } catch (...) {
    failed(reply, kEvent, "Error reordering devices", kUnknownError);
    return;
  }
  response::json(reply, 200, result);
}

void NetworkHttpOV::networkStopDiscoveryPost(const Request&, Reply reply) {
  json result;
  std::string error;
  try {
    result = core_->networkStopDiscoveryPost();
  } catch (const std::exception& failure) {
    error = failure.what();
  } catch (...) {
    error = kUnknownError;
  }
  // Both catches only store their text, so the warning and the 500 are written once, here.
  if (!error.empty()) {
    OVPLOG_WARNING << "Error stopping network discovery: " << error;
    response::msg(reply, 500, error);
    return;
  }
  response::json(reply, 200, result);
}

}  // namespace mx::http
