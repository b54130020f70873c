#pragma once
// Calls a route of a router as the control API's server would, from this computer's own page or
// from elsewhere, and gives the answer.
#include <string>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "tavrin/api/http.hpp"
#include "tavrin/test_support/run.hpp"

namespace tavrin::device::testing {

struct From {
  std::string host = "127.0.0.1:7600";  // empty: no Host header
  std::string origin;                   // empty: no Origin header
  bool loopback = true;
};

inline api::Response call(const api::Router& router, api::http::verb method,
                          const std::string& target, const std::string& body = {},
                          const From& from = {}) {
  auto match = router.match(method, target);
  api::Request r;
  r.message.method(method);
  r.message.target(target);
  r.message.body() = body;
  if (!from.host.empty()) r.message.set(api::http::field::host, from.host);
  if (!from.origin.empty()) r.message.set(api::http::field::origin, from.origin);
  r.peer = {boost::asio::ip::make_address(from.loopback ? "127.0.0.1" : "192.168.1.5"), 50000};
  r.caller.is_local = from.loopback;
  r.params = match.params;
  return test_support::run_to_value(match.handler(std::move(r)));
}

inline nlohmann::json body_of(const api::Response& r) { return nlohmann::json::parse(r.body); }

}  // namespace tavrin::device::testing
