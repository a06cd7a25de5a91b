/*
 * Carries out one request per freshly opened route netlink socket and reads the kernel's answers
 * until the exchange ends. dump and request both complete the header, send it and give
 * receiveAnswers a callback that says which message is the last. receiveAnswers passes each
 * received block to scanAnswerBlock, which interprets acknowledgements and errors. The socket
 * lives for one call only, so the fixed sequence number 1 is enough.
 */
#include "Netlink.h"

#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

namespace netlink {

namespace {

class Socket {
 public:
  Socket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
    timeval timeout{2, 0};
    // Without this limit a missing answer would block recv forever. It applies to each recv, not
    // to the whole exchange.
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

  bool send(const void* message, size_t length) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return ::sendto(fd_, message, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >=
           0;
  }

 private:
  int fd_;
};

// Reads the kernel's answers to request `sequence` until `isLast` says one ends the exchange
// or an acknowledgement comes. False (errno set) when reading fails or the kernel refuses.
bool receiveAnswers(const Socket& socket, uint32_t sequence,
                    const std::function<bool(const nlmsghdr&)>& isLast) {
  std::vector<char> buffer(32768);
  for (;;) {
    ssize_t received = ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (received == 0) return false;
    int error = 0;
    switch (scanAnswerBlock(std::span<const char>(buffer.data(), size_t(received)), sequence,
                            isLast, error)) {
      case BlockOutcome::NeedMore:
        break;
      case BlockOutcome::Ended:
        return true;
      case BlockOutcome::Refused:
        errno = error;
        return false;
    }
  }
}

}  // namespace

BlockOutcome scanAnswerBlock(std::span<const char> block, uint32_t sequence,
                             const std::function<bool(const nlmsghdr&)>& isLast, int& error) {
  // Signed, because NLMSG_NEXT subtracts the aligned length: a last message of 17 bytes takes 17
  // down to -3, which NLMSG_OK rejects, where an unsigned count would wrap.
  int remaining = int(std::min<size_t>(block.size(), INT_MAX));
  for (auto* header = reinterpret_cast<const nlmsghdr*>(block.data()); NLMSG_OK(header, remaining);
       header = NLMSG_NEXT(header, remaining)) {
    if (header->nlmsg_seq != sequence) continue;
    if (header->nlmsg_type == NLMSG_ERROR) {
      int32_t code = 0;
      // The 16-byte header and the 4-byte code need 20 bytes; a shorter message does not hold the
      // whole code.
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof code)) {
        error = EIO;
        return BlockOutcome::Refused;
      }
      std::memcpy(&code, NLMSG_DATA(header), sizeof code);
      if (code == 0) return BlockOutcome::Ended;
      // Only a negative errno value is an answer; INT_MIN has no positive counterpart.
      error = code < 0 && code != INT32_MIN ? -code : EIO;
      return BlockOutcome::Refused;
    }
    if (isLast(*header)) return BlockOutcome::Ended;
  }
  return BlockOutcome::NeedMore;
}

bool dump(int type, unsigned char family, const std::function<void(const nlmsghdr&)>& onMessage) {
  Socket socket;
  if (socket.fd() < 0) return false;

  struct {
    nlmsghdr header;
    rtgenmsg message;
  } request{};
  // 17 bytes: the header and the one-byte rtgenmsg, without the struct's padding to 20.
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  request.header.nlmsg_type = uint16_t(type);
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.message.rtgen_family = family;
  if (!socket.send(&request, request.header.nlmsg_len)) return false;
  return receiveAnswers(socket, request.header.nlmsg_seq, [&](const nlmsghdr& header) {
    // A dump closes with NLMSG_DONE rather than an acknowledgement, so this ends the exchange, and
    // onMessage does not see that message.
    if (header.nlmsg_type == NLMSG_DONE) return true;
    onMessage(header);
    return false;
  });
}

bool request(nlmsghdr& message) {
  Socket socket;
  if (socket.fd() < 0) return false;
  message.nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  message.nlmsg_seq = 1;
  if (!socket.send(&message, message.nlmsg_len)) return false;
  // No message counts as the last, so only the acknowledgement or an error ends the wait.
  return receiveAnswers(socket, message.nlmsg_seq, [](const nlmsghdr&) { return false; });
}

}  // namespace netlink
