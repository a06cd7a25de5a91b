// JSON readers and writers of the server's account, session-user and request bodies and of the
// firmware batch. One file per group, so nlohmann/json.hpp is compiled a few times rather than
// once per record.

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "CreateDeviceGroup.h"
#include "EditDeviceOrder.h"
#include "FasterDiscoveryRequest.h"
#include "FirmwareUpdateBatchResult.h"
#include "FirmwareUpdateBatchStartRequest.h"
#include "NetworkInterfaceSetEnabledRequest.h"
#include "OfflineAccountRegistration.h"
#include "OfflineAccountRegistrationResponse.h"
#include "OfflineLoginRequest.h"
#include "OfflineResumeRequest.h"
#include "OfflineSessionResponse.h"
#include "ServerAuthState.h"
#include "SessionUserUpdate.h"
#include "UpdateDeviceGroup.h"

namespace org::openapitools::server::model {

MX_MODEL_READER(OfflineAccountRegistration, MX_OFFLINE_ACCOUNT_REGISTRATION_MEMBERS)

MX_MODEL_READER(OfflineLoginRequest, MX_OFFLINE_LOGIN_REQUEST_MEMBERS)

MX_MODEL_READER(OfflineResumeRequest, MX_OFFLINE_RESUME_REQUEST_MEMBERS)

MX_MODEL_WRITER(OfflineAccountRegistrationResponse,
                MX_OFFLINE_ACCOUNT_REGISTRATION_RESPONSE_MEMBERS)

MX_MODEL_WRITER(OfflineSessionResponse, MX_OFFLINE_SESSION_RESPONSE_MEMBERS)

MX_MODEL_WRITER(ServerAuthState, MX_SERVER_AUTH_STATE_MEMBERS)

// A session-user update sets or clears who is signed in, so a body that does not read as one
// must not clear the user: it has to be an object, and an object naming none of the members
// (other than the empty object, the explicit clear) is refused.
void from_json(const nlohmann::json& j, SessionUserUpdate& record) {
  if (!j.is_object())
    throw std::invalid_argument("The session-user update must be a JSON object, not " +
                                std::string(j.type_name()));
  static constexpr const char* kMembers[] = {"id", "email", "name", "guest", "registrationProof"};
  const bool named = std::any_of(std::begin(kMembers), std::end(kMembers),
                                 [&](const char* key) { return j.contains(key); });
  if (!named && !j.empty()) {
    throw std::invalid_argument("The session-user update names none of id, email, name or guest");
  }
  MX_SESSION_USER_UPDATE_MEMBERS(MX_MODEL_READ_REQUIRED, MX_MODEL_SKIP)
  MX_SESSION_USER_UPDATE_MEMBERS(MX_MODEL_SKIP, MX_MODEL_READ_OPTIONAL)
}

MX_MODEL_WRITER(SessionUserUpdate, MX_SESSION_USER_UPDATE_MEMBERS)

MX_MODEL_READER(CreateDeviceGroup, MX_CREATE_DEVICE_GROUP_MEMBERS)

MX_MODEL_READER(UpdateDeviceGroup, MX_UPDATE_DEVICE_GROUP_MEMBERS)

MX_MODEL_READER(EditDeviceOrder, MX_EDIT_DEVICE_ORDER_MEMBERS)

MX_MODEL_READER(FasterDiscoveryRequest, MX_FASTER_DISCOVERY_REQUEST_MEMBERS)

MX_MODEL_READER(NetworkInterfaceSetEnabledRequest, MX_NETWORK_INTERFACE_SET_ENABLED_REQUEST_MEMBERS)

MX_MODEL_READER(FirmwareUpdateBatchStartRequest, MX_FIRMWARE_UPDATE_BATCH_START_REQUEST_MEMBERS)

MX_MODEL_WRITER(FirmwareBatchAcceptance, MX_FIRMWARE_BATCH_ACCEPTANCE_MEMBERS)

MX_MODEL_WRITER(FirmwareBatchRejection, MX_FIRMWARE_BATCH_REJECTION_MEMBERS)

MX_MODEL_WRITER(FirmwareUpdateBatchResult, MX_FIRMWARE_UPDATE_BATCH_RESULT_MEMBERS)

}  // namespace org::openapitools::server::model
