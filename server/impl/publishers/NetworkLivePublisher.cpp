#include "NetworkLivePublisher.h"

#include <exception>
#include <nlohmann/json.hpp>

#include "INetworkLiveProvider.h"
#include "IWsBroadcaster.h"
#include "IWsSubscriptionStore.h"
#include "OVLogging.h"
#include "WsEnvelope.h"

namespace mx::ws {

namespace {

constexpr const char* kTopic = "network/live";

std::string textMember(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

nlohmann::json liveDataJson(INetworkLiveProvider& provider) {
  auto live = provider.getLiveData();
  if (!live) return nlohmann::json::object();
  return nlohmann::json(*live);
}

}  // namespace

NetworkLivePublisher::NetworkLivePublisher(INetworkLiveProvider& liveProvider,
                                           IWsSubscriptionStore& store, IWsBroadcaster& broadcaster,
                                           int64_t periodMs, RuntimeActive runtimeActive,
                                           PublisherNow now)
    : liveProvider_(liveProvider),
      store_(store),
      broadcaster_(broadcaster),
      runtimeActive_(std::move(runtimeActive)),
      now_(now ? std::move(now) : PublisherNow(&PublisherClock::now)),
      task_([this] { runPass(); }, periodMs, "net-live") {}

NetworkLivePublisher::~NetworkLivePublisher() { stop(); }

void NetworkLivePublisher::start() {
  if (!task_.isRunning()) {
    lastBeginLog_.reset();
    lastSnapshotLog_.reset();
  }
  task_.start();
}

void NetworkLivePublisher::stop() { task_.stop(); }

bool NetworkLivePublisher::due(const std::optional<PublisherClock::time_point>& last,
                               PublisherClock::time_point now) {
  return !last || now - *last >= kLogEvery;
}

void NetworkLivePublisher::publishSnapshot() {
  auto subscribers = store_.subscribers(kTopic);
  if (subscribers.empty()) return;
  auto live = liveProvider_.getLiveData();
  nlohmann::json payload = live ? nlohmann::json(*live) : nlohmann::json::object();
  broadcaster_.broadcast(subscribers, writeEnvelope("", kTopic, std::move(payload), "response"));
}

void NetworkLivePublisher::runPass() {
  nameCurrentThread("net-live");
  if (runtimeActive_ && !runtimeActive_()) return;
  try {
    const long long subscribers = static_cast<long long>(store_.subscribers(kTopic).size());
    const auto t0 = now_();
    bool loggedBegin = false;
    if (subscribers > 0 && due(lastBeginLog_, t0)) {
      lastBeginLog_ = t0;
      OVLOG(2).metadata("subscribers", subscribers).message("network/live publish begin");
      loggedBegin = true;
    }
    publishSnapshot();
    if (due(lastSnapshotLog_, t0)) {
      lastSnapshotLog_ = t0;
      try {
        OVLOG(2)
            .event("ws.network.snapshot")
            .payload(summarizeLiveData(liveDataJson(liveProvider_)).dump())
            .message("network/live snapshot");
      } catch (const std::exception& e) {
        OVLOG(3).error(e.what()).message("network snapshot build error");
      }
    }
    const long long elapsed = elapsedMs(t0, now_());
    if (elapsed >= kSlowPassMs)
      OVLOG(3)
          .metadata("durationMs", elapsed)
          .metadata("subscribers", subscribers)
          .message("network/live publishSnapshot was slow");
    if (loggedBegin)
      OVLOG(2)
          .metadata("durationMs", elapsed)
          .metadata("subscribers", subscribers)
          .message("network/live publish end");
  } catch (const std::exception& e) {
    OVLOG(4).error(e.what()).message("network/live publish error");
  } catch (...) {
    OVLOG(4).message("network/live publish error (unknown exception)");
  }
}

nlohmann::json NetworkLivePublisher::summarizeDevices(const nlohmann::json& devices) {
  nlohmann::json out = nlohmann::json::array();
  if (!devices.is_array()) return out;
  for (const auto& device : devices) {
    const nlohmann::json& source = device.is_object() ? device : nlohmann::json::object();
    nlohmann::json ports = nlohmann::json::array();
    if (auto it = source.find("ports"); it != source.end() && it->is_array()) {
      for (const auto& port : *it) {
        if (!port.is_object()) {
          ports.push_back({{"index", 0}, {"target", ""}});
          continue;
        }
        auto index = port.find("index");
        ports.push_back(
            {{"index",
              index != port.end() && index->is_number_integer() ? index->get<int64_t>() : 0},
             {"target", textMember(port, "target")}});
      }
    }
    out.push_back({{"id", textMember(source, "id")},
                   {"deviceName", textMember(source, "deviceName")},
                   {"modelDescription", textMember(source, "modelDescription")},
                   {"connectionStatus", textMember(source, "connectionStatus")},
                   {"ipAddress", textMember(source, "ipAddress")},
                   {"nodeType", textMember(source, "nodeType")},
                   {"ports", std::move(ports)}});
  }
  return out;
}

nlohmann::json NetworkLivePublisher::summarizeLiveData(const nlohmann::json& liveData) {
  const nlohmann::json* document = &liveData;
  if (liveData.is_object())
    if (auto it = liveData.find("data"); it != liveData.end()) document = &*it;
  auto list = [document](const char* name) {
    if (!document->is_object()) return summarizeDevices(nlohmann::json::array());
    auto it = document->find(name);
    return summarizeDevices(it != document->end() ? *it : nlohmann::json::array());
  };
  return {{"devices", list("devices")}, {"disconnected", list("disconnected")}};
}

}  // namespace mx::ws
