#include "PortConflictWatch.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <boost/asio/ip/address_v4.hpp>
#include <utility>

#include "OVLogging.h"
#include "PortOwnerSnapshot.h"
#include "TimeText.h"

ListenAddress parseListenAddress(const std::string& text) {
  ListenAddress parsed;
  boost::system::error_code error;
  auto address = boost::asio::ip::make_address_v4(text, error);
  if (error) {
    parsed.error = std::error_code(error.value(), std::system_category());
    if (!parsed.error) parsed.error = std::make_error_code(std::errc::invalid_argument);
    return parsed;
  }
  parsed.address = htonl(address.to_uint());
  return parsed;
}

PortConflictWatch::PortConflictWatch(std::weak_ptr<const void> sinkOwner, Sink sink,
                                     const std::string& listenIp, uint16_t listenPort,
                                     ForeignOwnerLookup lookup, WallClock clock)
    : sinkOwner_(std::move(sinkOwner)),
      sink_(std::move(sink)),
      listen_(parseListenAddress(listenIp)),
      listenPort_(listenPort),
      lookup_(std::move(lookup)),
      clock_(std::move(clock)) {
  if (!lookup_) {
    lookup_ = [](uint32_t address, uint16_t port) {
      return findForeignPortOwner(PortOwnerSnapshot::instance(), address, port,
                                  static_cast<uint32_t>(getpid()));
    };
  }
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

void PortConflictWatch::checkHttpPortConflict() {
  const bool conflict = !listen_.error && lookup_(listen_.address, htons(listenPort_));
  if (conflict == lastReportedConflict_) return;
  lastReportedConflict_ = conflict;
  auto owner = sinkOwner_.lock();
  if (!owner || !sink_) return;
  if (conflict) {
    OVLOG(3)
        .metadata("port", listenPort_)
        .message("Another Marlix server is listening on this port");
    PortConflict report;
    report.setId("conflict:marlix:" + std::to_string(listenPort_));
    report.setPort(listenPort_);
    report.setProtocol("marlix");
    report.setTimestamp(formatIso8601Utc(clock_()));
    sink_(report);
  } else {
    OVLOG(2).metadata("port", listenPort_).message("Marlix server port conflict cleared");
    sink_(std::nullopt);
  }
}
