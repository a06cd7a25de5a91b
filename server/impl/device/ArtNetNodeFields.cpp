#include "ArtNetNodeFields.h"

#include <algorithm>

#include "ArtNetRemoteDeviceInfo.h"

std::optional<ArtNetNodeFields> artNetNodeFields(const util::DeviceInfoBase* record) {
  ArtNetNodeFields fields;
  if (const auto* node = dynamic_cast<const ArtNetDeviceInfo*>(record)) {
    fields.estaManufacturer = node->estaManufacturer;
    fields.oem = node->oem;
    fields.firmwareVersion = node->firmwareVersion;
    fields.style = node->style;
    fields.longName = node->longName;
    fields.status1 = node->status1;
    fields.status2 = node->status2;
    fields.ip = node->network.ip;
    fields.mask = node->network.mask;
    fields.gateway = node->network.gateway;
    fields.mac = node->network.mac;
    return fields;
  }
  if (const auto* local = dynamic_cast<const ArtNetLocalDeviceInfo*>(record)) {
    const ArtPollReplyMembers& reply = local->reply;
    fields.estaManufacturer = reply.estaMan();
    fields.oem = reply.oem();
    fields.firmwareVersion = reply.versInfo();
    fields.style = reply.data[ArtPollReplyMembers::STYLE];
    std::copy_n(reply.data.begin() + ArtPollReplyMembers::LONG_NAME,
                ArtPollReplyMembers::LONG_NAME_SIZE, fields.longName.begin());
    fields.status1 = reply.data[ArtPollReplyMembers::STATUS1];
    fields.status2 = reply.data[ArtPollReplyMembers::STATUS2];
    fields.ip = reply.ip();
    fields.mac = reply.mac();
    return fields;
  }
  return std::nullopt;
}

static_assert(sizeof(ArtNetNodeFields::longName) == ArtPollReplyMembers::LONG_NAME_SIZE);
