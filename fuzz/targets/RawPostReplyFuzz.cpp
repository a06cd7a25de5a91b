// The raw form POST's reply reader over a socket pair: the input is everything the node sends
// before it closes the connection.

#include <sys/socket.h>
#include <unistd.h>

#include "FuzzSupport.h"
#include "SyncHttpClientImpl.h"

namespace {

// Fits into the socket pair's buffer, so the whole reply is written before it is read.
constexpr size_t kMaxReplyBytes = 65536;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxReplyBytes) return 0;
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return 0;
  int buffer = 4 * int(kMaxReplyBytes);
  setsockopt(sockets[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  size_t written = 0;
  while (written < size) {
    ssize_t sent = ::send(sockets[1], data + written, size - written, MSG_NOSIGNAL);
    if (sent <= 0) break;
    written += size_t(sent);
  }
  ::close(sockets[1]);
  if (written == size) {
    const RawHttpResponse reply = SyncHttpClientImpl::readRawResponse(sockets[0]);
    MX_FUZZ_CHECK(reply.connected);
    MX_FUZZ_CHECK(!reply.endedByTimeLimit);
    if (reply.responded) {
      MX_FUZZ_CHECK(reply.status >= 0 && reply.status <= 999);
    } else {
      MX_FUZZ_CHECK(!reply.failure.empty());
    }
  }
  ::close(sockets[0]);
  return 0;
}
