#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "CapturedLogLines.h"
#include "Compression.h"
#include "LoopbackHttpPeer.h"
#include "SyncHttpClientImpl.h"

namespace {

using testpeer::gzip;
using testpeer::LoopbackHttpPeer;
using tolvex::HttpResult;
using Connection = LoopbackHttpPeer::Connection;

std::string percentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The fields of a form body as a browser-side server would read them.
tolvex::IHttpClient::FormFields parseForm(std::string_view body) {
  tolvex::IHttpClient::FormFields fields;
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    size_t eq = pair.find('=');
    fields.emplace_back(percentDecode(pair.substr(0, eq)),
                        eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return fields;
}

struct Outcome {
  HttpResult result = HttpResult::Timeout;
  std::string body;
  int calls = 0;
};

tolvex::IHttpClient::ResultCallback into(Outcome& outcome) {
  return [&outcome](HttpResult result, const std::string& body) {
    outcome.result = result;
    outcome.body = body;
    ++outcome.calls;
  };
}

// One request of any operation, run on the calling thread.
enum class Operation { Get, Download, Post, UploadFile, UploadMultipart };

const char* nameOf(Operation operation) {
  switch (operation) {
    case Operation::Get:
      return "get";
    case Operation::Download:
      return "download";
    case Operation::Post:
      return "post";
    case Operation::UploadFile:
      return "uploadFile";
    case Operation::UploadMultipart:
      return "uploadMultipart";
  }
  return "?";
}

Outcome run(SyncHttpClientImpl& client, Operation operation, const std::string& url) {
  Outcome outcome;
  switch (operation) {
    case Operation::Get:
      client.get(url, into(outcome), "req-1");
      break;
    case Operation::Download:
      client.downloadFile(
          url, nullptr,
          [&](HttpResult result, const std::vector<uint8_t>& body) {
            outcome.result = result;
            outcome.body.assign(body.begin(), body.end());
            ++outcome.calls;
          },
          "req-1");
      break;
    case Operation::Post:
      client.post(url, {{"a", "1"}}, into(outcome), "req-1");
      break;
    case Operation::UploadFile:
      client.uploadFile(url, "file", "f.bin", {1, 2, 3}, nullptr, into(outcome), "req-1");
      break;
    case Operation::UploadMultipart:
      client.uploadMultipart(url, {{"note", "", "", std::vector<uint8_t>{'x'}}}, nullptr,
                             into(outcome), "req-1");
      break;
  }
  EXPECT_EQ(outcome.calls, 1) << nameOf(operation);
  return outcome;
}

constexpr Operation kAllOperations[] = {Operation::Get, Operation::Download, Operation::Post,
                                        Operation::UploadFile, Operation::UploadMultipart};

TEST(SyncHttpClientImplTest, SplitsUrlsForTheLibraryAndTheRawPost) {
  auto a = SyncHttpClientImpl::splitBaseUrl("http://10.0.0.5/index.json");
  EXPECT_EQ(a.base, "http://10.0.0.5");
  EXPECT_EQ(a.path, "/index.json");
  auto b = SyncHttpClientImpl::splitBaseUrl("10.0.0.5");
  EXPECT_EQ(b.base, "http://10.0.0.5");
  EXPECT_EQ(b.path, "/");
  auto c = SyncHttpClientImpl::splitBaseUrl("http://10.0.0.5:8080/web-api/a.json?x=1/2");
  EXPECT_EQ(c.base, "http://10.0.0.5:8080");
  EXPECT_EQ(c.path, "/web-api/a.json?x=1/2");

  struct Case {
    const char* url;
    const char* host;
    uint16_t port;
    const char* path;
  };
  const Case cases[] = {
      {"http://10.0.0.5:8080/save_info", "10.0.0.5", 8080, "/save_info"},
      {"http://10.0.0.5/save_info?x=1", "10.0.0.5", 80, "/save_info?x=1"},
      {"10.0.0.5:81", "10.0.0.5", 81, "/"},
      // A port that is no number, or out of range, leaves the host unsplit (and unresolvable).
      {"http://10.0.0.5:http/x", "10.0.0.5:http", 80, "/x"},
      {"http://10.0.0.5:70000/x", "10.0.0.5:70000", 80, "/x"},
      {"http://10.0.0.5:/x", "10.0.0.5:", 80, "/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parts = SyncHttpClientImpl::splitHostPortPath(c.url);
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.port, c.port);
    EXPECT_EQ(parts.path, c.path);
  }
}

TEST(SyncHttpClientImplTest, EncodesKeysAndValuesOfFormFields) {
  using Fields = tolvex::IHttpClient::FormFields;
  struct Case {
    Fields fields;
    const char* body;
  };
  const Case cases[] = {
      {{{"a", "1 2"}, {"b", "x+y"}}, "a=1+2&b=x%2By"},
      {{}, ""},
      {{{"a&b=c%", "v&w=x%"}}, "a%26b%3Dc%25=v%26w%3Dx%25"},
      {{{"keep", "-._~AZaz09"}, {"keep", "again"}}, "keep=-._~AZaz09&keep=again"},
      {{{"name", "Bühne 1/\"*'"}}, "name=B%C3%BChne+1%2F%22%2A%27"},
      {{{"", ""}}, "="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SyncHttpClientImpl::encodeFormBody(c.fields), c.body);
  }
}

TEST(SyncHttpClientImplTest, ReadsContentLengthLikeAHeaderParser) {
  struct Case {
    const char* head;
    std::optional<uint64_t> length;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 13\r\n", 13},
      {"HTTP/1.1 200 OK\r\nserver: x\r\ncontent-length:5\r\n", 5},
      {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH:   7  \r\n", 7},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nX-Content-Length: 3\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(SyncHttpClientImpl::parseContentLength(c.head), c.length);
  }
}

TEST(SyncHttpClientImplTest, FormPostSendsTheExactHeaderBlockAndEncodedBody) {
  LoopbackHttpPeer peer(testpeer::answerByPath);
  SyncHttpClientImpl client;
  Outcome outcome;
  client.post(peer.url("/save_info"),
              {{"a", "1 2"}, {"b", "x+y"}, {"name&x=1", "50% & more=yes"}, {"a", ""}},
              into(outcome), "req-7");
  EXPECT_EQ(outcome.result, HttpResult::Success);
  EXPECT_EQ(outcome.body, "reply-200");

  ASSERT_EQ(peer.requests().size(), 1u);
  const auto request = peer.requests().front();
  const std::string host = "127.0.0.1:" + std::to_string(peer.port());
  const std::string body = "a=1+2&b=x%2By&name%26x%3D1=50%25+%26+more%3Dyes&a=";
  EXPECT_EQ(request.raw,
            "POST /save_info HTTP/1.1\r\n"
            "Host: " +
                host +
                "\r\n"
                "Connection: close\r\n"
                "Content-Length: " +
                std::to_string(body.size()) +
                "\r\n"
                "X-Requested-With: XMLHttpRequest\r\n"
                "User-Agent: Mozilla/5.0 (compatible; Marlix)\r\n"
                "Accept: */*\r\n"
                "Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n"
                "Origin: http://" +
                host +
                "\r\n"
                "Referer: http://" +
                host +
                "/\r\n"
                "Accept-Encoding: gzip, deflate\r\n"
                "Accept-Language: en-US,en;q=0.9\r\n"
                "\r\n" +
                body);
  // Separators inside a name or value do not split the field.
  tolvex::IHttpClient::FormFields expected = {
      {"a", "1 2"}, {"b", "x+y"}, {"name&x=1", "50% & more=yes"}, {"a", ""}};
  EXPECT_EQ(parseForm(request.body()), expected);

  // With port 80 the Host header, Origin and Referer carry the bare host.
  EXPECT_NE(
      SyncHttpClientImpl::buildRawPostRequest("10.0.0.5", "/x", "").find("\r\nHost: 10.0.0.5\r\n"),
      std::string::npos);
}

TEST(SyncHttpClientImplTest, EachOperationMapsStatusesItsOwnWay) {
  LoopbackHttpPeer peer(testpeer::answerByPath);
  SyncHttpClientImpl client;
  const auto S = HttpResult::Success;
  const auto A = HttpResult::AuthRequired;
  const auto N = HttpResult::NotFound;
  const auto D = HttpResult::DeviceError;
  const int statuses[] = {200, 204, 302, 400, 401, 403, 404, 500};
  const std::map<Operation, std::vector<HttpResult>> expected = {
      {Operation::Get, {S, D, D, D, A, A, N, D}},
      {Operation::Download, {S, S, D, D, A, A, N, D}},
      {Operation::Post, {S, D, D, D, A, A, D, D}},
      {Operation::UploadFile, {S, S, S, D, A, A, N, D}},
      {Operation::UploadMultipart, {S, S, S, D, A, A, N, D}},
  };
  for (const auto& [operation, results] : expected) {
    for (size_t i = 0; i < std::size(statuses); ++i) {
      SCOPED_TRACE(std::string(nameOf(operation)) + " " + std::to_string(statuses[i]));
      Outcome outcome = run(client, operation, peer.url("/status/" + std::to_string(statuses[i])));
      EXPECT_EQ(outcome.result, results[i]);
      bool carriesBody = outcome.result == S && statuses[i] != 204;
      EXPECT_EQ(outcome.body, carriesBody ? "reply-" + std::to_string(statuses[i]) : "");
    }
  }
}

// What the raw POST makes of replies the peer writes byte for byte and then closes.
TEST(SyncHttpClientImplTest, FormPostReadsFramedEncodedAndBrokenReplies) {
  const std::string json = "{\"result\":\"saved\"}";
  const std::string zipped = gzip(json);
  std::string damaged = zipped;
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x5A);
  const std::string chunkedZip = [&] {
    std::string first = zipped.substr(0, 7);
    std::string rest = zipped.substr(7);
    char size[16];
    std::string wire;
    std::snprintf(size, sizeof size, "%zx\r\n", first.size());
    wire += size + first + "\r\n";
    std::snprintf(size, sizeof size, "%zx\r\n", rest.size());
    wire += size + rest + "\r\n0\r\n\r\n";
    return wire;
  }();
  struct Case {
    const char* name;
    std::string wire;
    HttpResult result;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"content length cuts a longer body",
       "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n0123456789", HttpResult::Success, "01234"},
      {"no content length: read until close", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nall of it",
       HttpResult::Success, "all of it"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1\r\n!\r\n0\r\n\r\n",
       HttpResult::Success, "hello!"},
      {"identity transfer coding: framed by the length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 5\r\n\r\nhello, more",
       HttpResult::Success, "hello"},
      {"empty transfer coding: framed by the length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: \r\nContent-Length: 5\r\n\r\nhello, more",
       HttpResult::Success, "hello"},
      {"gzip",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(zipped.size()) + "\r\n\r\n" + zipped,
       HttpResult::Success, json},
      {"gzip in chunks",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunkedZip,
       HttpResult::Success, json},
      {"damaged gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + damaged,
       HttpResult::InvalidResponse, ""},
      {"coding never advertised", "HTTP/1.1 200 OK\r\nContent-Encoding: br\r\n\r\nxyz",
       HttpResult::InvalidResponse, ""},
      {"malformed chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n",
       HttpResult::InvalidResponse, ""},
      {"error status with a damaged body", "HTTP/1.1 500 Oops\r\nContent-Encoding: gzip\r\n\r\nxx",
       HttpResult::DeviceError, ""},
      {"non-digit status", "HTTP/1.1 2x0 OK\r\nContent-Length: 2\r\n\r\nok",
       HttpResult::Unreachable, ""},
      {"status line too short", "HTTP/1.1 20\r\n\r\n", HttpResult::Unreachable, ""},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", HttpResult::Unreachable, ""},
      {"garbage without header end", std::string("\x16\x03\x01\x02\x00garbage", 12),
       HttpResult::Unreachable, ""},
      {"closed before the announced length",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", HttpResult::Unreachable, ""},
      {"closed inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc",
       HttpResult::Unreachable, ""},
      {"closed without a byte", "", HttpResult::Unreachable, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpPeer peer([&](Connection& connection) {
      if (!connection.readRequest()) return;
      connection.send(c.wire);
    });
    SyncHttpClientImpl client;
    client.setTimeout(2000);
    Outcome outcome = run(client, Operation::Post, peer.url("/save"));
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.body, c.body);
  }
}

// Whatever its framing announces, a reply may fill the read buffer with its bound at most (by
// default its header block and 64 MiB); a node that streams more is given up on instead of
// exhausting memory. The same streams under the default bound are read whole, so it is the
// bound that ends them. A small bound keeps the streams short.
TEST(SyncHttpClientImplTest, FormPostGivesUpOnAReplyLargerThanItsBound) {
  constexpr size_t kBound = 64u << 10;
  constexpr size_t kStreamedBytes = 4 * kBound;
  constexpr size_t kBlockBytes = 16u << 10;
  const std::string chunks = [] {
    std::string block;
    while (block.size() < kBlockBytes) block += "a\r\n0123456789\r\n";
    return block;
  }();
  const size_t chunksPerBlock = chunks.size() / std::string_view("a\r\n0123456789\r\n").size();
  struct Case {
    const char* name;
    std::string head;
    std::string block;
    size_t blockBody;  // what one block decodes to
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"announced length",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kStreamedBytes) + "\r\n\r\n",
       std::string(kBlockBytes, 'x'), kBlockBytes, ""},
      {"until close", "HTTP/1.1 200 OK\r\n\r\n", std::string(kBlockBytes, 'x'), kBlockBytes, ""},
      // Small chunks: far less decoded body than bytes on the wire.
      {"small chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunks,
       chunksPerBlock * 10, "0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t blocks = (kStreamedBytes + c.block.size() - 1) / c.block.size();
    auto stream = [&](Connection& connection) {
      if (!connection.readRequest()) return;
      connection.send(c.head);
      for (size_t i = 0; i < blocks; ++i) connection.send(c.block);
      connection.send(c.tail);
    };
    {
      mx::test::CapturedLogLines log;
      LoopbackHttpPeer peer(stream);
      SyncHttpClientImpl client;
      client.setTimeout(10000);
      client.setMaxReplyBytes(kBound);
      Outcome outcome = run(client, Operation::Post, peer.url("/save"));
      EXPECT_EQ(outcome.result, HttpResult::Unreachable);
      EXPECT_EQ(outcome.body.size(), 0u);
      auto failures = log.linesWith("Tolvex HTTP POST failed");
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_NE(failures[0].find("reply larger than " + std::to_string(kBound) + " bytes"),
                std::string::npos)
          << failures[0];
    }
    LoopbackHttpPeer peer(stream);
    SyncHttpClientImpl client;
    client.setTimeout(10000);
    Outcome outcome = run(client, Operation::Post, peer.url("/save"));
    EXPECT_EQ(outcome.result, HttpResult::Success);
    EXPECT_EQ(outcome.body.size(), blocks * c.blockBody);
  }
}

TEST(SyncHttpClientImplTest, FormPostLogsWhetherTheNodeTookTheRequest) {
  mx::test::CapturedLogLines log;
  SyncHttpClientImpl client;
  client.setTimeout(1000);
  {
    LoopbackHttpPeer peer([](Connection& connection) {
      if (connection.readRequest()) connection.send("HTTP/1.1 2x0 OK\r\n\r\n");
    });
    EXPECT_EQ(run(client, Operation::Post, peer.url("/save")).result, HttpResult::Unreachable);
  }
  uint16_t closedPort;
  {
    LoopbackHttpPeer gone(testpeer::answerByPath);
    closedPort = gone.port();
  }
  EXPECT_EQ(
      run(client, Operation::Post, "http://127.0.0.1:" + std::to_string(closedPort) + "/x").result,
      HttpResult::Unreachable);

  auto failures = log.linesWith("Tolvex HTTP POST failed");
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_NE(failures[0].find("\"connected\":\"1\""), std::string::npos) << failures[0];
  EXPECT_NE(failures[0].find("\"status\":\"failed\""), std::string::npos);
  EXPECT_NE(failures[0].find("\"request_id\":\"req-1\""), std::string::npos);
  EXPECT_NE(failures[0].find("\"event\":\"protocol.tolvex.http_post\""), std::string::npos);
  EXPECT_NE(failures[1].find("\"connected\":\"0\""), std::string::npos) << failures[1];
}

TEST(SyncHttpClientImplTest, LibraryRequestsDecodeCompressedAndChunkedReplies) {
  const std::string json = "{\"name\":\"node\"}";
  const std::string zipped = gzip(json);
  const std::vector<std::string> replies = {
      "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
          std::to_string(zipped.size()) + "\r\n\r\n" + zipped,
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"na\r\nb\r\nme\":\"node\"}\r\n"
      "0\r\n\r\n",
  };
  for (const auto& wire : replies) {
    LoopbackHttpPeer peer([&](Connection& connection) {
      if (connection.readRequest()) connection.send(wire);
    });
    SyncHttpClientImpl client;
    for (Operation operation : {Operation::Get, Operation::Download}) {
      SCOPED_TRACE(nameOf(operation));
      Outcome outcome = run(client, operation, peer.url("/index.json"));
      EXPECT_EQ(outcome.result, HttpResult::Success);
      EXPECT_EQ(outcome.body, json);
    }
  }
}

// Peers that answer garbage, hang up or go silent give a failure within the time limit.
TEST(SyncHttpClientImplTest, BadPeersFailEveryOperationWithoutHanging) {
  struct Behaviour {
    const char* name;
    LoopbackHttpPeer::Handler handler;
  };
  const std::vector<Behaviour> behaviours = {
      {"garbage",
       [](Connection& c) {
         if (c.readHead()) c.send("\x05\x01\x02 this is not HTTP at all\r\n\r\n\x7f");
       }},
      {"hangs up at once", [](Connection& c) { c.close(); }},
      {"hangs up after the request",
       [](Connection& c) {
         if (c.readHead()) c.close();
       }},
      {"silent",
       [](Connection& c) {
         if (c.readHead()) c.stall();
       }},
      {"silent after the header",
       [](Connection& c) {
         if (!c.readRequest()) return;
         c.send("HTTP/1.1 200 OK\r\nServer: x\r\n\r\npartial");
         c.stall();
       }},
      {"silent inside the body",
       [](Connection& c) {
         if (!c.readRequest()) return;
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\npartial");
         c.stall();
       }},
  };
  for (const auto& behaviour : behaviours) {
    LoopbackHttpPeer peer(behaviour.handler);
    SyncHttpClientImpl client;
    client.setTimeout(300);
    for (Operation operation : kAllOperations) {
      // The form POST passes on a body without a length when the time limit ends it (below).
      if (operation == Operation::Post && behaviour.name == std::string("silent after the header"))
        continue;
      SCOPED_TRACE(std::string(behaviour.name) + " / " + nameOf(operation));
      Outcome outcome = run(client, operation, peer.url("/page"));
      EXPECT_EQ(outcome.result, HttpResult::Unreachable);
      EXPECT_EQ(outcome.body, "");
    }
  }
}

// A node that answers without a length and keeps the connection open has still answered: its
// write was applied. Replies cut short of their announced length or last chunk have not.
TEST(SyncHttpClientImplTest, FormPostPassesOnABodyWithoutLengthThatTheTimeLimitEnds) {
  struct Case {
    const char* name;
    std::string wire;
    HttpResult result;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no length", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nhello", HttpResult::Success, "hello"},
      {"no length, error status", "HTTP/1.1 500 Oops\r\n\r\nbroken", HttpResult::DeviceError, ""},
      {"short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello",
       HttpResult::Unreachable, ""},
      {"short of its last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       HttpResult::Unreachable, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mx::test::CapturedLogLines log;
    LoopbackHttpPeer peer([&](Connection& connection) {
      if (!connection.readRequest()) return;
      connection.send(c.wire);
      connection.stall();
    });
    SyncHttpClientImpl client;
    client.setTimeout(300);
    Outcome outcome = run(client, Operation::Post, peer.url("/save"));
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.body, c.body);
    const auto warnings = log.linesWith("ended by the time limit");
    if (c.result == HttpResult::Unreachable) {
      EXPECT_TRUE(warnings.empty());
      EXPECT_EQ(log.linesWith("Tolvex HTTP POST failed").size(), 1u);
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      auto record = nlohmann::json::parse(warnings[0]);
      EXPECT_EQ(record["message"],
                "Tolvex HTTP POST reply without a length ended by the time limit");
      EXPECT_EQ(record["event"], "protocol.tolvex.http_post");
      EXPECT_EQ(record["request_id"], "req-1");
      EXPECT_EQ(record["metadata"]["body_bytes"],
                std::to_string(c.wire.size() - c.wire.find("\r\n\r\n") - 4));
      EXPECT_TRUE(log.linesWith("Tolvex HTTP POST failed").empty());
    }
  }
}

// Empty and "identity" entries of a Content-Encoding list cost nothing; more than four real
// codings are refused before any is undone.
TEST(SyncHttpClientImplTest, FormPostRefusesAReplyWithTooManyContentCodings) {
  const std::string text = "saved";
  const std::string twice = gzip(gzip(text));
  const std::string fiveTimes = gzip(gzip(gzip(twice)));
  struct Case {
    std::string encoding;
    std::string body;
    HttpResult result;
  };
  const std::vector<Case> cases = {
      {std::string(100, ',') + "gzip, gzip", twice, HttpResult::Success},
      {"identity, , gzip, identity, gzip,", twice, HttpResult::Success},
      {"gzip, gzip, gzip, gzip, gzip", fiveTimes, HttpResult::InvalidResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    const std::string wire = "HTTP/1.1 200 OK\r\nContent-Encoding: " + c.encoding +
                             "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" +
                             c.body;
    LoopbackHttpPeer peer([&](Connection& connection) {
      if (connection.readRequest()) connection.send(wire);
    });
    SyncHttpClientImpl client;
    client.setTimeout(2000);
    Outcome outcome = run(client, Operation::Post, peer.url("/save"));
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.body, c.result == HttpResult::Success ? text : "");
  }
}

TEST(SyncHttpClientImplTest, UnresolvableOrRefusedTargetsAreUnreachable) {
  uint16_t closedPort;
  {
    LoopbackHttpPeer gone(testpeer::answerByPath);
    closedPort = gone.port();
  }
  SyncHttpClientImpl client;
  client.setTimeout(500);
  const std::string urls[] = {
      "http://127.0.0.1:" + std::to_string(closedPort) + "/x",
      "http://127.0.0.1:notaport/x",
      "http://name.invalid/x",
  };
  for (const auto& url : urls) {
    for (Operation operation : kAllOperations) {
      SCOPED_TRACE(url + " / " + nameOf(operation));
      EXPECT_EQ(run(client, operation, url).result, HttpResult::Unreachable);
    }
  }
}

// Descriptor numbers above 1023 are where select would write outside its fd_set.
TEST(SyncHttpClientImplTest, FormPostWorksWithDescriptorsAbove1023) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  rlimit saved = limit;
  if (limit.rlim_cur < 2048) {
    limit.rlim_cur = std::min<rlim_t>(2048, limit.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < 2048) {
      GTEST_SKIP() << "cannot raise the descriptor limit to 2048";
    }
  }
  LoopbackHttpPeer peer(testpeer::answerByPath);
  std::vector<int> fillers;
  for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0 && fd < 1100;
       fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
    fillers.push_back(fd);
  }
  SyncHttpClientImpl client;
  Outcome outcome = run(client, Operation::Post, peer.url("/save"));
  for (int fd : fillers) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(outcome.result, HttpResult::Success);
  EXPECT_EQ(outcome.body, "reply-200");
}

TEST(SyncHttpClientImplTest, RecordsCarryTheRequestIdEventAndUrl) {
  mx::test::CapturedLogLines log;
  LoopbackHttpPeer peer(testpeer::answerByPath);
  SyncHttpClientImpl client;
  const std::string url = peer.url("/status/404");
  run(client, Operation::Get, url);
  auto lines = log.linesWith("protocol.tolvex.http_get");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"message\":\"Tolvex HTTP GET\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"message\":\"Tolvex HTTP response\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"status\":\"404\""), std::string::npos);
  for (const auto& line : lines) {
    EXPECT_NE(line.find("\"request_id\":\"req-1\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"url\":\"" + url + "\""), std::string::npos) << line;
  }
}

}  // namespace
