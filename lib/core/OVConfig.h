#pragma once

// The process-wide configuration: one JSON document read from the file named on the command
// line, with one accessor per setting. Anything missing or of the wrong JSON type gives the
// setting's built-in default, so the program runs without any configuration file.

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

class OVConfig {
 public:
  static constexpr size_t kPacketCaptureTextCapacity = 512;

  // The one object the program uses; other instances exist only in tests.
  static OVConfig& instance();

  OVConfig();
  ~OVConfig();
  OVConfig(const OVConfig&) = delete;
  OVConfig& operator=(const OVConfig&) = delete;

  // Strict JSON. Writes one line to `out` in every case; on failure the previous document
  // stays in place.
  bool loadFromFile(const std::string& path, std::ostream& out);

  // Counts the documents loaded: a reader on a hot path keeps a setting with the count it was
  // read at and reads it again only when the count moved.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  nlohmann::json toJson() const;
  // The value at a dotted key ("protocols.artnet.timeout_ms"), or null.
  nlohmann::json lookup(std::string_view key) const;

  bool getBool(std::string_view key, bool defaultValue) const;
  // A JSON integer's low 32 bits; anything else gives the default.
  int32_t getInt(std::string_view key, int32_t defaultValue) const;
  std::string getString(std::string_view key, std::string defaultValue) const;

  bool getArtnetEnabled() const;
  bool getArtnetArtpollEnabled() const;
  int32_t getArtnetArtpollIntervalMs() const;
  int32_t getArtnetMinPacketDelayPerIpMs() const;
  int32_t getArtnetTimeoutMs() const;
  int32_t getArtnetTodTimeoutMs() const;
  bool getArtnetTodcontrolAtcFlushEnabled() const;
  bool getArtnetTodcontrolAtcInconEnabled() const;
  bool getArtnetTodrequestEnabled() const;

  bool getLlrpEnabled() const;
  bool getLlrpProberequestEnabled() const;
  int32_t getLlrpProberequestIntervalMs() const;
  bool getLlrpResponderEnabled() const;
  int32_t getLlrpTimeoutMs() const;

  int32_t getTolvexActiveRefreshIntervalS() const;
  // `resource` is the Tolvex resource number (0 index ... 21 outputPorts).
  int32_t getTolvexRefreshIntervalSResource(int resource) const;
  int32_t getTolvexTimeoutMs() const;

  std::string getProtocolColor(std::string_view protocol) const;
  int32_t getProtocolOrder(std::string_view protocol, int32_t defaultValue) const;

  bool getRdmPollingPidsPidEnabled(std::string_view parameterKey, bool defaultValue) const;
  int32_t getRdmPollingPidsPidIntervalS(std::string_view parameterKey, int32_t defaultValue) const;
  std::string getRdmPollingPidsPidType(std::string_view parameterKey,
                                       std::string defaultValue) const;
  int32_t getRdmPollingRequestTimeoutMs() const;
  bool getRdmQueriesEnabled() const;
  int32_t getRdmTimeoutMs() const;

  std::string getDeviceProfilesPath() const;
  std::string getLoggingLevel() const;
  int32_t getRunningDelayMs() const;
  int32_t getTickIntervalMs() const;
  bool getLoggingWsPayloadEnabled() const;
  int32_t getLoggingWsPayloadMaxPayloadBytes() const;
  int32_t getLoggingWsPayloadNetworkLiveIntervalMs() const;
  int32_t getProtocolTickMaxDurationMs() const;

  // Null texts leave the stored value unchanged; longer texts are cut to 511 bytes.
  void configurePacketCapture(bool enabled, const char* directory, const char* session);
  bool isPacketCaptureEnabled() const;
  std::string getPacketCaptureDirectory() const;
  std::string getPacketCaptureSession() const;

 private:
  // The value at `key` inside the document, or null; the caller holds the mutex.
  const nlohmann::json* find(std::string_view key) const;
  int32_t getPositiveInt(std::string_view key, int32_t defaultValue) const;

  mutable std::mutex mutex_;
  // Read on every captured datagram: no mutex for it.
  std::atomic<bool> packetCaptureEnabled_{false};
  char packetCaptureDirectory_[kPacketCaptureTextCapacity] = {};
  char packetCaptureSession_[kPacketCaptureTextCapacity] = {};
  std::unique_ptr<nlohmann::json> document_;
  std::atomic<uint64_t> generation_{0};
  std::string path_;
};
