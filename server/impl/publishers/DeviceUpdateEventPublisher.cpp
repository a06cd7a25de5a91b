#include "DeviceUpdateEventPublisher.h"

#include <chrono>
#include <optional>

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

// The text is written directly, members in byte order as nlohmann writes them: the event is
// built on the tick thread for every update, and a JSON tree per event cost more than the
// rest of the publishing call.
namespace {

void appendText(std::string& out, std::string_view key, std::string_view value) {
  out += '"';
  out += key;
  out += "\":\"";
  OVLogging::appendJsonEscaped(out, value);
  out += "\",";
}

}  // namespace

std::string buildDeviceUpdateEvent(const PropertyUpdateRecord& record, bool completed) {
  std::string payload;
  payload.reserve(384);
  payload += "{\"completed\":";
  payload += completed ? "true," : "false,";
  if (completed) appendText(payload, "completedAt", utcText(record.completedAt));
  appendText(payload, "deviceId", record.deviceId);
  if (completed) {
    payload += "\"fields\":[";
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
      const auto& field = record.fields[i];
      if (i) payload += ',';
      payload += '{';
      appendText(payload, "message", field.message);
      appendText(payload, "name", field.name);
      appendText(payload, "result", updateResultText(field.outcome));
      payload.back() = '}';
    }
    payload += "],";
  }
  if (!record.message.empty()) appendText(payload, "message", record.message);
  if (!record.status.empty()) appendText(payload, "phase", record.status);
  appendText(payload, "property", PropertyUpdateTracker::propertyName(record.property));
  appendText(payload, "requestId", record.requestId);
  if (completed) appendText(payload, "result", updateResultText(record.outcome));
  appendText(payload, "startedAt", utcText(record.startedAt));
  payload.back() = '}';
  return writeEnvelopeAroundPayload("", kDeviceUpdateTopic, payload, "event");
}

namespace {

// What both of the publisher's records say of the update.
OVLogging::LogBuilder& withUpdateFields(OVLogging::LogBuilder& log,
                                        const PropertyUpdateRecord& record) {
  return log.event(record.event)
      .requestId(record.requestId)
      .deviceId(record.deviceId)
      .property(std::string(PropertyUpdateTracker::propertyName(record.property)))
      .metadata("phase", record.status);
}

}  // namespace

void DeviceUpdateEventPublisher::publish(const PropertyUpdateRecord& record, bool completed) {
  // The context and the records are built only for a logger that can take them: this runs on
  // the tick thread for every update, and an unwritten record cost a third of the call.
  std::optional<OVLogging::ScopedLogContext> scope;
  if (OVLogging::Logger::get() != nullptr) {
    OVLogging::LogContext context;
    context.origin(record.event).requestId(record.requestId).deviceId(record.deviceId);
    scope.emplace(std::move(context));
  }
  auto subscribers = store_->subscriberList(kDeviceUpdateTopic);
  if (subscribers->empty()) {
    if (OVLogging::Logger::isEnabled(OVLogging::severityForLevel(1)))
      withUpdateFields(OVLOG(1), record).message("DeviceUpdateEvent: no subscribers");
    return;
  }
  if (OVLogging::Logger::isEnabled(OVLogging::severityForLevel(2))) {
    OVLogging::LogBuilder log(__FILE__, __PRETTY_FUNCTION__, __LINE__);
    withUpdateFields(log.withLevel(2), record);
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
