/*
 * Turns a run of arbitrary bytes into one node record, drawing values in turn from a single
 * ByteSource. The node's own fields come first, then a 32-bit word whose bits 0 to 22 choose which
 * pages are filled. Because the source is shared, each draw shifts what the later ones receive, so
 * changing the number or order of draws gives an existing input another meaning. List pages go
 * through one helper, which picks a short length and hands each element to the page's own lambda.
 */
#pragma once

// A Tolvex node record filled from arbitrary bytes, for the factory's robustness loop and its
// fuzz target: every page present or absent as the bytes say, numbers at any value of their
// width, texts of any valid UTF-8 (the page parser lets only that in).

#include <cstdint>

#include "DeviceRecordsFromBytes.h"
#include "TolvexDeviceInfo.h"

namespace device_test {

// The length is drawn before the elements and lies in 0 to 3: a byte of 7 gives 7 % 4 = 3 records,
// a byte of 8 an empty list. The fill must take its argument by reference, since it writes into
// records already in the vector.
template <class Record, class Fill>
std::vector<Record> listOf(ByteSource& in, Fill fill) {
  std::vector<Record> out(in.byte() % 4);
  for (Record& record : out) fill(record);
  return out;
}

inline void fillTolvex(ByteSource& in, tolvex::TolvexDeviceInfo& info) {
  info.connectionState = static_cast<tolvex::TolvexConnectionState>(in.byte() % 4);
  // Widening to 64 bits first keeps the high bits from being shifted out. The result stays below
  // 2^52, so it is never negative, and moves in steps of 1,048,576 microseconds, about a second.
  info.lastSeenUs = int64_t(uint64_t(in.u32()) << 20);
  info.macAddress = in.flag() ? in.text(17) : "0a:1b:2c:3d:4e:5f";
  info.httpPort = in.u16();
  info.basePath = in.flag() ? "/web-api" : "";
  info.firmwareVersion = in.text();
  info.webVersion = in.text();
  info.onTime = in.text();
  // Drawn even when no page follows; bits 23 to 31 have no effect. A value of 3 fills the settings
  // and the DMX ports and leaves the other pages untouched.
  const uint32_t pages = in.u32();
  const auto has = [&](int bit) { return ((pages >> bit) & 1) != 0; };
  if (has(0)) {
    tolvex::DeviceSettings& s = info.settings.emplace();
    s.deviceName = in.text();
    s.deviceType = in.flag() ? "CORVANTIS" : in.text();
    s.deviceId = in.u16();
    s.pinNumber = in.u16();
    s.universeMode = in.byte() % 3;
    s.signalLossHoldTime = in.u16();
    s.startupCueNumber = in.u16();
  }
  if (has(1)) {
    info.dmxPorts = listOf<tolvex::DmxPort>(in, [&](tolvex::DmxPort& p) {
      p.label = in.text();
      p.universe = in.u16();
      p.protocol = in.byte() % 3;
      p.mergeUniverse = in.u16();
      p.resendUniverse = in.u16();
      p.resendProtocol = in.byte() % 3;
      p.priority = in.u16();
      p.status = int32_t(in.u32());
      p.deviceCount = int32_t(in.u32());
    });
  }
  if (has(2)) {
    info.dmxInputs = listOf<tolvex::DmxInput>(in, [&](tolvex::DmxInput& p) {
      p.label = in.text();
      p.mode = in.byte();
      // An odd byte gives source 0 and takes nothing more; an even one draws a second byte for the
      // value.
      p.source = in.byte() % 2 ? 0 : in.byte();
      p.universe = in.u16();
      p.protocol = in.byte() % 3;
      p.mergeUniverse = in.u16();
      p.mergeProtocol = in.byte() % 3;
    });
  }
  // Braces fix the evaluation order from left to right, so the same bytes reach the same fields
  // with any compiler.
  if (has(3))
    info.dmxMerge =
        tolvex::DmxMerge{in.byte(), in.u16(), in.u16(), in.byte(), in.u16(), in.u16(), in.u16()};
  if (has(4)) info.ipConfig = tolvex::IpConfig{in.text(15), in.text(15), in.text(15), in.flag()};
  if (has(5)) {
    info.networkPorts = listOf<tolvex::NetworkPort>(in, [&](tolvex::NetworkPort& p) {
      p.active = in.byte();
      p.name = in.text();
      p.pseMaxWatt = int32_t(in.u32());
    });
  }
  if (has(6)) {
    info.networkPortStatus =
        listOf<tolvex::NetworkPortStatus>(in, [&](tolvex::NetworkPortStatus& p) {
          p.portEnabled = int32_t(in.u32());
          p.pseAllowWatts = in.text();
          p.pseWatts = in.text();
        });
  }
  if (has(7)) info.networkQoS = tolvex::NetworkQoS{in.byte()};
  if (has(8)) {
    info.networkVlans = listOf<tolvex::NetworkVlan>(in, [&](tolvex::NetworkVlan& v) {
      // Without the flag the index keeps its default, and no bytes are spent on it.
      if (in.flag()) v.idx = int32_t(in.u32());
      v.vlanId = int32_t(in.u32());
      v.vlanName = in.text();
      v.dhcpStartIp = in.text(15);
    });
  }
  // Both pages share one draw, so when bits 9 and 10 are both set they hold equal values.
  if (has(9) || has(10)) {
    tolvex::NetworkIgmp igmp;
    if (in.flag()) igmp.autoConfig = in.byte();
    igmp.queryInterval = int32_t(in.u32());
    igmp.queryIp = in.text(15);
    if (has(9)) info.networkIgmp = igmp;
    if (has(10)) info.networkDefaultIgmp = igmp;
  }
  if (has(11)) {
    info.networkIgmpGroups = listOf<tolvex::NetworkIgmpGroup>(in, [&](tolvex::NetworkIgmpGroup& g) {
      g.groupIp = in.text(15);
      g.vlanId = int32_t(in.u32());
      g.portMask = int32_t(in.u32());
    });
  }
  if (has(12)) {
    info.cues = listOf<tolvex::Cue>(in, [&](tolvex::Cue& c) {
      c.number = in.u16();
      c.name = in.text();
      c.fadeTime = in.u16();
      // One byte fills the whole frame and a second sets the last slot, so 512 values cost two
      // bytes.
      c.dmxData.fill(in.byte());
      c.dmxData[511] = in.byte();
    });
  }
  if (has(13)) info.cueSettings = tolvex::CueSettings{in.flag(), in.u16(), in.u16()};
  if (has(14)) info.cueStatus = tolvex::CueStatus{in.text()};
  if (has(15)) info.identify = tolvex::IdentifyState{in.byte()};
  if (has(16)) {
    info.presets = listOf<tolvex::TolvexPreset>(in, [&](tolvex::TolvexPreset& p) {
      p.index = in.byte();
      p.name = in.text();
      p.universeA = in.u16();
      p.hidden = in.byte();
      p.ip = in.flag() ? in.text(15) : "";
    });
  }
  if (has(17)) {
    info.userPresets = listOf<tolvex::UserPreset>(in, [&](tolvex::UserPreset& p) {
      p.index = in.byte();
      p.owner = in.byte();
      p.name = in.text();
    });
  }
  if (has(18)) {
    info.remoteInputs = listOf<tolvex::RemoteInput>(in, [&](tolvex::RemoteInput& r) {
      r.index = in.u16();
      r.sourceAddress = in.u16();
      // The two flags are drawn separately, so either universe, both or neither can be forced to
      // zero.
      r.sourceArtNetUniverse = in.flag() ? 0 : in.u16();
      r.sourceSacnUniverse = in.u16();
      r.sourceUniverse = in.flag() ? 0 : in.u16();
    });
  }
  if (has(19)) info.remoteInputSettings = tolvex::RemoteInputSettings{in.byte()};
  if (has(20)) {
    // The fourth value is fixed at 0 and takes no bytes.
    info.emergencyCue = tolvex::EmergencyCue{int32_t(in.u32()), int32_t(in.u32()),
                                             int32_t(in.u32()), 0, int32_t(in.u32())};
  }
  // The remainder is an int, and braces refuse to narrow it without the cast.
  if (has(21)) info.outputSource = tolvex::OutputSource{uint8_t(in.byte() % 3), in.u16()};
  if (has(22)) {
    info.outputPorts = listOf<tolvex::OutputPort>(in, [&](tolvex::OutputPort& p) {
      p.mode = in.byte();
      p.sendValue = in.byte();
      p.dmxAddress = in.u16();
    });
  }
}

}  // namespace device_test
