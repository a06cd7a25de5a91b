#pragma once

// Schema tables of the server side's bodies (offline accounts, sign-in, session user), the
// group, order, discovery and interface requests and the firmware batch, with their bindings.

#include <string>
#include <vector>

#include "CreateDeviceGroup.h"
#include "EditDeviceOrder.h"
#include "FasterDiscoveryRequest.h"
#include "FirmwareUpdateBatchResult.h"
#include "FirmwareUpdateBatchStartRequest.h"
#include "LiveModelSchemas.h"
#include "ModelBinding.h"
#include "ModelSchema.h"
#include "NetworkInterfaceSetEnabledRequest.h"
#include "OfflineAccountRegistration.h"
#include "OfflineAccountRegistrationResponse.h"
#include "OfflineLoginRequest.h"
#include "OfflineResumeRequest.h"
#include "OfflineSessionResponse.h"
#include "ServerAuthState.h"
#include "SessionUserUpdate.h"
#include "UpdateDeviceGroup.h"

namespace mx::test::model {

// ---- offline accounts, sign-in and the session user ----

inline const Schema kOfflineAccountRegistration =
    record("OfflineAccountRegistration",
           {
               required("registrationProof", Kind::Text),
               optional("password", Kind::Text),
           },
           Direction::Read);

inline const Schema kOfflineLoginRequest = record("OfflineLoginRequest",
                                                  {
                                                      required("email", Kind::Text),
                                                      required("password", Kind::Text),
                                                  },
                                                  Direction::Read);

inline const Schema kOfflineResumeRequest =
    record("OfflineResumeRequest", {required("offlineTicket", Kind::Text)}, Direction::Read);

inline const Schema kOfflineAccountRegistrationResponse =
    record("OfflineAccountRegistrationResponse",
           {
               required("status", Kind::Text),
               required("message", Kind::Text),
               required("offlineTicket", Kind::Text),
               required("offlineExpiresAt", Kind::Text),
               required("ticketExpiresAt", Kind::Text),
               required("uid", Kind::Text),
               required("email", Kind::Text),
           },
           Direction::Write);

inline const Schema kOfflineSessionResponse = record("OfflineSessionResponse",
                                                     {
                                                         required("status", Kind::Text),
                                                         required("uid", Kind::Text),
                                                         required("email", Kind::Text),
                                                         optional("name", Kind::Text),
                                                         required("provider", Kind::Text),
                                                         required("offlineExpiresAt", Kind::Text),
                                                         required("offlineTicket", Kind::Text),
                                                         required("ticketExpiresAt", Kind::Text),
                                                     },
                                                     Direction::Write);

inline const Schema kServerAuthState =
    record("ServerAuthState",
           {
               required("userAccountsEnabled", Kind::Boolean),
               required("singleUserLockHeld", Kind::Boolean),
               optional("lockedEmail", Kind::Text),
               optional("lockedProvider", Kind::Text),
               optional("lastAccountEmail", Kind::Text),
               required("hasOfflineAccount", Kind::Boolean),
               required("offlinePasswordAvailable", Kind::Boolean),
               optional("offlineExpiresAt", Kind::Text),
           },
           Direction::Write);

// A body that is not an object is no update: it must not read as the clear.
inline const Schema kSessionUserUpdate = [] {
  Schema schema = record("SessionUserUpdate", {
                                                  optional("id", Kind::Text),
                                                  optional("email", Kind::Text),
                                                  optional("name", Kind::Text),
                                                  optional("guest", Kind::Boolean),
                                                  optional("registrationProof", Kind::Text),
                                              });
  schema.notAnObject = "The session-user update must be a JSON object, not ";
  schema.namesNone = "The session-user update names none of id, email, name or guest";
  return schema;
}();

// ---- group, order, discovery and interface requests ----

inline const Schema kCreateDeviceGroup = record("CreateDeviceGroup",
                                                {
                                                    required("name", Kind::Text),
                                                    optional("color", Kind::Text),
                                                },
                                                Direction::Read);

inline const Schema kUpdateDeviceGroup = record("UpdateDeviceGroup",
                                                {
                                                    optional("name", Kind::Text),
                                                    optional("deviceIds", Kind::List, &kTextItems),
                                                    optional("color", Kind::Text),
                                                },
                                                Direction::Read);

inline const Schema kEditDeviceOrder =
    record("EditDeviceOrder", {required("data", Kind::List, &kRdmDeviceChain)}, Direction::Read);

inline const Schema kFasterDiscoveryRequest =
    record("FasterDiscoveryRequest",
           {
               optional("clearDevices", Kind::Boolean),
               optional("includePassiveProtocols", Kind::Boolean),
           },
           Direction::Read);

inline const Schema kNetworkInterfaceSetEnabledRequest = record(
    "NetworkInterfaceSetEnabledRequest", {required("enabled", Kind::Boolean)}, Direction::Read);

// ---- the firmware batch ----

inline const Schema kFirmwareUpdateBatchStartRequest =
    record("FirmwareUpdateBatchStartRequest",
           {
               required("deviceIds", Kind::List, &kTextItems),
               optional("onlyIfOutdated", Kind::Boolean),
           },
           Direction::Read);

inline const Schema kFirmwareBatchAcceptance = record("FirmwareBatchAcceptance",
                                                      {
                                                          required("deviceId", Kind::Text),
                                                          required("requestId", Kind::Text),
                                                      },
                                                      Direction::Write);

inline const Schema kFirmwareBatchRejection = record("FirmwareBatchRejection",
                                                     {
                                                         required("deviceId", Kind::Text),
                                                         required("reason", Kind::Text),
                                                         required("message", Kind::Text),
                                                     },
                                                     Direction::Write);

inline const Schema kFirmwareUpdateBatchResult =
    record("FirmwareUpdateBatchResult",
           {
               required("batchId", Kind::Text),
               required("totalRequested", Kind::Int32),
               required("accepted", Kind::List, &kFirmwareBatchAcceptance),
               required("skipped", Kind::List, &kFirmwareBatchRejection),
               required("rejected", Kind::List, &kFirmwareBatchRejection),
           },
           Direction::Write);

// ---- bindings, parts before wholes ----

// clang-format off
#define MX_SERVER_MODEL_BINDINGS(model) \
  model(OfflineAccountRegistration, MX_OFFLINE_ACCOUNT_REGISTRATION_MEMBERS) \
  model(OfflineLoginRequest, MX_OFFLINE_LOGIN_REQUEST_MEMBERS) \
  model(OfflineResumeRequest, MX_OFFLINE_RESUME_REQUEST_MEMBERS) \
  model(OfflineAccountRegistrationResponse, MX_OFFLINE_ACCOUNT_REGISTRATION_RESPONSE_MEMBERS) \
  model(OfflineSessionResponse, MX_OFFLINE_SESSION_RESPONSE_MEMBERS) \
  model(ServerAuthState, MX_SERVER_AUTH_STATE_MEMBERS) \
  model(SessionUserUpdate, MX_SESSION_USER_UPDATE_MEMBERS) \
  model(CreateDeviceGroup, MX_CREATE_DEVICE_GROUP_MEMBERS) \
  model(UpdateDeviceGroup, MX_UPDATE_DEVICE_GROUP_MEMBERS) \
  model(EditDeviceOrder, MX_EDIT_DEVICE_ORDER_MEMBERS) \
  model(FasterDiscoveryRequest, MX_FASTER_DISCOVERY_REQUEST_MEMBERS) \
  model(NetworkInterfaceSetEnabledRequest, MX_NETWORK_INTERFACE_SET_ENABLED_REQUEST_MEMBERS) \
  model(FirmwareUpdateBatchStartRequest, MX_FIRMWARE_UPDATE_BATCH_START_REQUEST_MEMBERS) \
  model(FirmwareBatchAcceptance, MX_FIRMWARE_BATCH_ACCEPTANCE_MEMBERS) \
  model(FirmwareBatchRejection, MX_FIRMWARE_BATCH_REJECTION_MEMBERS) \
  model(FirmwareUpdateBatchResult, MX_FIRMWARE_UPDATE_BATCH_RESULT_MEMBERS)
// clang-format on

MX_SERVER_MODEL_BINDINGS(MX_TEST_MODEL_MEMBERS)

inline const std::vector<Binding>& serverModelBindings() {
  static const std::vector<Binding> bindings = {MX_SERVER_MODEL_BINDINGS(MX_TEST_BIND)};
  return bindings;
}

}  // namespace mx::test::model
