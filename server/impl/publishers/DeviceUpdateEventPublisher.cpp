#include "DeviceUpdateEventPublisher.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "IWsBroadcaster.h"
#include "IWsSubscriptionStore.h"
#include "OVLogging.h"
#include "TimeText.h"
#include "WsEnvelope.h"

namespace mx::ws {

namespace {

// The tracker keeps wall times in 100-ns ticks since 1970.
std::string utcText(int64_t ticks) {
  const std::chrono::nanoseconds since(ticks * 100);
  return formatIso8601Utc(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since)));
}

}  // namespace

std::string_view updateResultText(RequestStatus status) {
  switch (status) {
    case RequestStatus::Succeeded:
      return "success";
    case RequestStatus::PartiallySucceeded:
      return "partial_success";
    case RequestStatus::TimedOut:
      return "timeout";
    default:
      return "failure";
  }
}

std::string formatFieldResults(const std::vector<PropertyFieldResult>& fields) {
  std::string text = "[";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) text += ", ";
    text += fields[i].name;
    text += '=';
    text += updateResultText(fields[i].outcome);
  }
  return text + "]";
}

std::string buildDeviceUpdateEvent(const PropertyUpdateRecord& record, bool completed) {
  nlohmann::json payload = {
      {"requestId", record.requestId},
      {"deviceId", record.deviceId},
      {"property", PropertyUpdateTracker::propertyName(record.property)},
      {"startedAt", utcText(record.startedAt)},
      {"completed", completed},
  };
  if (!record.status.empty()) payload["phase"] = record.status;
  if (!record.message.empty()) payload["message"] = record.message;
  if (completed) {
    payload["result"] = updateResultText(record.outcome);
    payload["completedAt"] = utcText(record.completedAt);
    nlohmann::json fields = nlohmann::json::array();
    for (const auto& field : record.fields)
      fields.push_back({{"name", field.name},
                        {"result", updateResultText(field.outcome)},
                        {"message", field.message}});
    payload["fields"] = std::move(fields);
  }
  return writeEventEnvelope(kDeviceUpdateTopic, std::move(payload));
}

void DeviceUpdateEventPublisher::publish(const PropertyUpdateRecord& record, bool completed) {
  OVLogging::LogContext context;
  context.origin(record.event).requestId(record.requestId).deviceId(record.deviceId);
  OVLogging::ScopedLogContext scope(std::move(context));
  auto subscribers = store_->subscriberList(kDeviceUpdateTopic);
  const std::string property(PropertyUpdateTracker::propertyName(record.property));
  if (subscribers->empty()) {
    OVLOG(1)
        .event(record.event)
        .requestId(record.requestId)
        .deviceId(record.deviceId)
        .property(property)
        .metadata("phase", record.status)
        .message("DeviceUpdateEvent: no subscribers");
    return;
  }
  {
    OVLogging::LogBuilder log(__FILE__, __PRETTY_FUNCTION__, __LINE__);
    log.withLevel(2)
        .event(record.event)
        .requestId(record.requestId)
        .deviceId(record.deviceId)
        .property(property)
        .metadata("phase", record.status);
    if (completed) {
      log.status_ = std::string(updateResultText(record.outcome));
      if (!record.fields.empty()) log.metadata("fields", formatFieldResults(record.fields));
    }
    log.metadata("subscribers", subscribers->size()).message("DeviceUpdateEvent: publishing");
  }
  broadcaster_->broadcastShared(
      std::move(subscribers),
      std::make_shared<const std::string>(buildDeviceUpdateEvent(record, completed)));
}

}  // namespace mx::ws
