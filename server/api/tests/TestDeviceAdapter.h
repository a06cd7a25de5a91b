/*
 * Turns HTTP device calls into calls on one DeviceApiOV and sends what comes back. Command
 * handlers hand the returned response to replyCommand, which derives the HTTP status from the
 * status text inside it. The activity log and cue handlers pass a lambda to replyRead, which runs
 * it and maps its exceptions to message replies. Exceptions from a command call are not caught
 * here, so they reach whoever called the handler.
 */
#pragma once

// A device HTTP adapter for tests: every device handler but the detail view and the device
// record forwards to DeviceApiOV; command replies carry their status text as the HTTP status,
// read failures answer as message replies (404, 400, 500).

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "ApiResponse.h"
#include "DeviceApi.h"
#include "DeviceApiOV.h"
#include "DeviceNotFoundError.h"

namespace mx::test {

namespace adapter_model = org::openapitools::server::model;
using http::core::Reply;
using http::core::Request;

// The status text of a command reply as the HTTP status; anything unreadable is 500.
inline unsigned commandStatus(const std::string& text) {
  // The length cap and the digit test come before std::stoi, which would throw on text without a
  // number and would accept a sign or leading blanks, as in "-20".
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
    return 500;
  const unsigned code = static_cast<unsigned>(std::stoi(text));
  // "404" passes through, while "099" parses to 99 and "600" lies above the range, so both become
  // 500.
  return code >= 100 && code <= 599 ? code : 500;
}

// The body is the whole response, so it still holds the original status text when the HTTP status
// has fallen back to 500.
inline void replyCommand(const Reply& reply, const adapter_model::CommandResponse& response) {
  http::response::json(reply, commandStatus(response.getStatus()), nlohmann::json(response));
}

// A read's result as JSON, its failures as the message replies.
template <class Read>
void replyRead(const Reply& reply, Read&& read) {
  try {
    // read() is evaluated before the reply function is entered, so a read that throws has sent
    // nothing yet and the catch branch sends the reply.
    http::response::json(reply, 200, read());
  } catch (const core::DeviceNotFoundError& error) {
    http::response::msg(reply, 404, error.what());
  } catch (const std::invalid_argument& error) {
    // std::invalid_argument derives from std::exception, so it must be caught before the general
    // branch, or its 400 would turn into a 500.
    http::response::msg(reply, 400, error.what());
  } catch (const std::exception& error) {
    http::response::msg(reply, 500, error.what());
  }
}

class DeviceAdapter : public http::DeviceApi {
 public:
  // Keeps a reference and takes no ownership: the DeviceApiOV must outlive the adapter.
  explicit DeviceAdapter(core::DeviceApiOV& api) : api_(api) {}

  void deviceDeviceIdActivityLogsGet(const Request&, Reply reply, std::string id) override {
    replyRead(reply, [&] {
      // Starting from an explicit array makes a device without entries answer [] instead of null.
      nlohmann::json out = nlohmann::json::array();
      for (const auto& entry : api_.deviceDeviceIdActivityLogsGet(id)) out.push_back(entry);
      return out;
    });
  }
  void deviceDeviceIdArtnetPortPost(const Request&, Reply reply, std::string id,
                                    adapter_model::ArtNetPortUpdate body) override {
    replyCommand(reply, api_.deviceDeviceIdArtnetPortPost(id, body));
  }
  void deviceDeviceIdCuesGet(const Request&, Reply reply, std::string id) override {
    replyRead(reply, [&] { return nlohmann::json(api_.deviceDeviceIdCuesGet(id)); });
  }
  void deviceDeviceIdDeviceNamePost(const Request&, Reply reply, std::string id,
                                    adapter_model::UpdateDeviceNameRequest body) override {
    replyCommand(reply, api_.deviceDeviceIdDeviceNamePost(id, body));
  }
  void deviceDeviceIdDmxPersonalityPost(const Request&, Reply reply, std::string id,
                                        adapter_model::UpdateDmxPersonalityRequest body) override {
    replyCommand(reply, api_.deviceDeviceIdDmxPersonalityPost(id, body));
  }
  void deviceDeviceIdDmxStartAddressPost(
      const Request&, Reply reply, std::string id,
      adapter_model::UpdateDmxStartAddressRequest body) override {
    replyCommand(reply, api_.deviceDeviceIdDmxStartAddressPost(id, body));
  }
  void deviceDeviceIdTolvexPost(const Request&, Reply reply, std::string id,
                                adapter_model::UpdateTolvexProperty body) override {
    replyCommand(reply, api_.deviceDeviceIdTolvexPost(id, body));
  }
  void deviceDeviceIdFactoryResetPost(const Request&, Reply reply, std::string id) override {
    replyCommand(reply, api_.deviceDeviceIdFactoryResetPost(id));
  }
  void deviceDeviceIdFirmwareUpdatePost(const Request&, Reply reply, std::string id) override {
    replyCommand(reply, api_.deviceDeviceIdFirmwareUpdatePost(id));
  }
  void deviceDeviceIdIdentifyStatusPost(const Request&, Reply reply, std::string id,
                                        std::string status) override {
    replyCommand(reply, api_.deviceDeviceIdIdentifyStatusPost(id, status));
  }
  void deviceDeviceIdIpConfigPost(const Request&, Reply reply, std::string id,
                                  adapter_model::DeviceDeviceIdIpConfigPost_request body) override {
    replyCommand(reply, api_.deviceDeviceIdIpConfigPost(id, body));
  }
  void deviceDeviceIdRebootPost(const Request&, Reply reply, std::string id) override {
    replyCommand(reply, api_.deviceDeviceIdRebootPost(id));
  }

 private:
  core::DeviceApiOV& api_;
};

}  // namespace mx::test
