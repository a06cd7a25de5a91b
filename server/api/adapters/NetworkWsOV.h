#pragma once

// The WebSocket face of the network operations: subscriptions to "network/" and
// "notifications/" topics (the live document at once for "network/live", the DMX universe
// monitor for its topics) and five requests over the network core.

#include <memory>
#include <mutex>
#include <string>

#include "EditDeviceOrder.h"
#include "FasterDiscoveryRequest.h"
#include "IWsHandler.h"
#include "LiveDataResponse.h"
#include "MessageStatusResponse.h"

class DmxUniverseMonitor;

namespace mx::core {
class NetworkApiOV;
}

namespace mx::ws {

class NetworkApiWsBase {
 public:
  using FasterDiscoveryRequest = org::openapitools::server::model::FasterDiscoveryRequest;
  using EditDeviceOrder = org::openapitools::server::model::EditDeviceOrder;

  virtual ~NetworkApiWsBase() = default;
  virtual void handleEnvelope(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope,
                              IWsSubscriptionStore& store) = 0;
  virtual void networkLiveWs(const std::shared_ptr<WsSession>& session,
                             const WsEnvelope& envelope) = 0;
  virtual void networkRediscoverPostWs(const std::shared_ptr<WsSession>& session,
                                       const WsEnvelope& envelope,
                                       const FasterDiscoveryRequest& request) = 0;
  virtual void networkReorderDevicesWs(const std::shared_ptr<WsSession>& session,
                                       const WsEnvelope& envelope,
                                       const EditDeviceOrder& order) = 0;
  virtual void networkStopDiscoveryPostWs(const std::shared_ptr<WsSession>& session,
                                          const WsEnvelope& envelope) = 0;
};

// What the adapter calls of the network core; the core itself in production, fakes in tests.
class INetworkWsOperations {
 public:
  using LiveDataPtr = std::shared_ptr<const org::openapitools::server::model::LiveDataResponse>;
  using MessageStatusResponse = org::openapitools::server::model::MessageStatusResponse;

  virtual ~INetworkWsOperations() = default;
  virtual LiveDataPtr getLiveData() = 0;
  // The live reply as compact JSON text ("{}" without one); by default written from
  // getLiveData on every call, the core shares one text per cached reply.
  virtual std::shared_ptr<const std::string> getLiveDataText();
  virtual MessageStatusResponse networkRediscoverPost(
      const NetworkApiWsBase::FasterDiscoveryRequest& request) = 0;
  virtual MessageStatusResponse networkStopDiscoveryPost() = 0;
  virtual MessageStatusResponse networkResetPost() = 0;
  virtual MessageStatusResponse applyDeviceReorder(const NetworkApiWsBase::EditDeviceOrder& order,
                                                   const std::string& requestId) = 0;
};

// The DMX universe monitor as the adapter uses it.
class IDmxTopicMonitor {
 public:
  struct Result {
    bool ok = true;
    std::string code;
    std::string message;
  };
  virtual ~IDmxTopicMonitor() = default;
  virtual Result subscribe(const std::string& topic, const std::string& sessionId) = 0;
  virtual std::string overviewFrame() = 0;
};

}  // namespace mx::ws

class NetworkWsOV : public mx::ws::NetworkApiWsBase, public mx::ws::IWsHandler {
 public:
  // The core outlives the adapter.
  explicit NetworkWsOV(mx::core::NetworkApiOV& networkApi);
  explicit NetworkWsOV(std::shared_ptr<mx::ws::INetworkWsOperations> operations);
  ~NetworkWsOV() override;

  // Any thread: a runtime hands its monitor over when it is built.
  void setDmxUniverseMonitor(std::shared_ptr<DmxUniverseMonitor> monitor);
  void setDmxTopicMonitor(std::shared_ptr<mx::ws::IDmxTopicMonitor> monitor);

  void handleEnvelope(const std::shared_ptr<mx::ws::WsSession>& session,
                      const mx::ws::WsEnvelope& envelope,
                      mx::ws::IWsSubscriptionStore& store) override;
  void onSessionClosed(const std::string&) override {}

  void networkLiveWs(const std::shared_ptr<mx::ws::WsSession>& session,
                     const mx::ws::WsEnvelope& envelope) override;
  void networkRediscoverPostWs(const std::shared_ptr<mx::ws::WsSession>& session,
                               const mx::ws::WsEnvelope& envelope,
                               const FasterDiscoveryRequest& request) override;
  void networkReorderDevicesWs(const std::shared_ptr<mx::ws::WsSession>& session,
                               const mx::ws::WsEnvelope& envelope,
                               const EditDeviceOrder& order) override;
  void networkStopDiscoveryPostWs(const std::shared_ptr<mx::ws::WsSession>& session,
                                  const mx::ws::WsEnvelope& envelope) override;
  void networkResetPostWs(const std::shared_ptr<mx::ws::WsSession>& session,
                          const mx::ws::WsEnvelope& envelope);

 private:
  void subscribe(const std::shared_ptr<mx::ws::WsSession>& session,
                 const mx::ws::WsEnvelope& envelope, mx::ws::IWsSubscriptionStore& store);
  void request(const std::shared_ptr<mx::ws::WsSession>& session,
               const mx::ws::WsEnvelope& envelope);
  std::shared_ptr<mx::ws::IDmxTopicMonitor> monitor();

  std::shared_ptr<mx::ws::INetworkWsOperations> operations_;
  std::mutex monitorMutex_;
  std::shared_ptr<mx::ws::IDmxTopicMonitor> monitor_;
};
