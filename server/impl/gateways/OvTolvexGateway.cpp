#include "OvTolvexGateway.h"

#include <stdexcept>

#include "OVController.h"
#include "TolvexEndpoint.h"

OvTolvexGateway::OvTolvexGateway(OVController* controller) : controller_(controller) {
  if (controller_ == nullptr) throw std::invalid_argument("controller must not be null");
}

void OvTolvexGateway::requestRefresh(const std::string& ip, uint32_t endpoint) {
  if (endpoint >= tolvex::kTolvexEndpointCount) return;
  controller_->tolvex().requestRefresh(ip, tolvex::TolvexEndpoint(endpoint));
}

void OvTolvexGateway::resetRefreshState(const std::string& ip) {
  controller_->tolvex().resetRefreshState(ip);
}

void OvTolvexGateway::holdRefresh(const std::string& ip, int64_t durationMs) {
  controller_->tolvex().holdRefresh(ip, durationMs);
}

void OvTolvexGateway::setRefreshPaused(const std::string& ip, bool paused) {
  controller_->tolvex().setRefreshPaused(ip, paused);
}
