// The web UI's protocol switches acting on the running managers.

#include "ArtNetManager.h"
#include "ResponderApp.h"

bool ResponderApp::applyProtocolSwitch(ResponderRuntimeState::Protocol protocol) {
  using Protocol = ResponderRuntimeState::Protocol;
  const ResponderRuntimeState::Switch state = runtimeState_.get(protocol);
  if (!state.configured) return false;
  const ProtocolMode mode = state.enabled ? ProtocolMode::Active : ProtocolMode::Disabled;
  switch (protocol) {
    case Protocol::ArtNet:
      return runOnDeviceThread([&] {
        if (!artNetNode_ || artNetNode_->mode() == mode) return;
        artNetNode_->setMode(mode);
        if (mode == ProtocolMode::Disabled) {
          artNetNode_->closeSocket();
        } else if (socketManager_.findSocket(artnet::ARTNET_PORT) == nullptr) {
          artNetNode_->init();
        }
      });
    case Protocol::Llrp:
      return runOnDeviceThread([&] {
        if (llrp_) llrp_->setMode(mode);
      });
    case Protocol::Tolvex:
      // The listener touches nothing the tick owns, so it is switched here, under its own
      // lock: a request the listener holds (a failure rule's delay) never stalls the device.
      if (mode == ProtocolMode::Active) {
        startTolvexHttpServer();
      } else {
        stopTolvexHttpServer();
      }
      return true;
  }
  return false;
}
