#pragma once
// One HTTPS request over a new TLS connection, answered whole: what tests of a TLS listener ask.
// Compiled once here, so that a test file does not generate the TLS stream's reads and writes.
#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "tavrin/test_support/plain_http.hpp"

namespace tavrin::test_support {

// GET `target` from `at`, trusting what `tls` trusts. `verify_host`: the name the server's
// certificate must carry, or empty to take any certificate that `tls` lets through. The Host header
// is "localhost". Everything (connect, handshake, request, answer) within `limit`; status 0 when
// any step fails, its reason in `body`.
boost::asio::awaitable<HttpReply> https_get(boost::asio::ip::tcp::endpoint at, std::string target,
                                            boost::asio::ssl::context& tls, std::string verify_host,
                                            std::chrono::milliseconds limit);

}  // namespace tavrin::test_support
