#pragma once

// One HTTP exchange with a device listener on loopback, one connection per request, as the
// listeners serve them.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <string>

namespace loopback_http {

namespace asio = boost::asio;
namespace http = boost::beast::http;

inline uint16_t unusedPort() {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

inline http::response<http::string_body> send(uint16_t port, http::verb method,
                                              const std::string& target, const std::string& host,
                                              const std::string& body = "",
                                              const std::string& contentType = "") {
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> request(method, target, 11);
  request.set(http::field::host, host);
  if (!contentType.empty()) request.set(http::field::content_type, contentType);
  request.body() = body;
  request.prepare_payload();
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  boost::beast::error_code ec;
  http::read(socket, buffer, response, ec);
  return response;
}

}  // namespace loopback_http
