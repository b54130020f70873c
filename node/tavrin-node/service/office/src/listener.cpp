// The office listener task, the office API's routes, and the API on the local network.
#include "tavrin/service/office/listener.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tavrin/service/office/certificate.hpp"
#include "tavrin/service/office/tls_server.hpp"

namespace tavrin::service::office {
namespace {

namespace asio = boost::asio;
namespace http = api::http;
using tcp = asio::ip::tcp;
using consensus::state::ApiNetwork;

// The settings this node serves with: the network when it names this node as a gateway, exactly.
std::optional<ApiNetwork> desired_settings(const OfficeListenerInputs& inputs) {
  const auto state = inputs.agreed();
  if (!state || !state->api_network) return std::nullopt;
  const auto& gateways = state->api_network->gateways;
  if (std::find(gateways.begin(), gateways.end(), inputs.node_hex) == gateways.end())
    return std::nullopt;
  return *state->api_network;
}

// A listener on every IPv4 address at the port. The listener that was closed a moment ago gives
// its port back once its accept loop has seen the close, so a busy port is tried again for a
// second before the failure counts.
asio::awaitable<Result<tcp::acceptor>> bind_port(asio::any_io_executor servers,
                                                 std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  if (!servers) servers = executor;
  const tcp::endpoint at(asio::ip::address_v4::any(), port);
  for (int attempt = 0;; ++attempt) {
    auto listener = api::HttpServer::listen(servers, at);
    if (listener || attempt >= 20 || listener.error().os_error != EADDRINUSE) co_return listener;
    asio::steady_timer pause(executor, std::chrono::milliseconds(50));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

struct Running {
  ApiNetwork settings;
  std::unique_ptr<api::HttpServer> server;
};

asio::awaitable<Result<Running>> open_office(const OfficeListenerInputs& inputs,
                                             const ApiNetwork& settings) {
  auto certificate = office_certificate(inputs.data);
  if (!certificate) co_return std::unexpected(certificate.error());
  auto tls = office_tls_config(certificate->certificate_der, certificate->key_der);
  if (!tls) co_return std::unexpected(tls.error());
  const std::uint16_t port = settings.port == 0 ? kDefaultOfficePort : settings.port;
  auto bound = co_await bind_port(inputs.servers, port);
  if (!bound) co_return std::unexpected(bound.error());
  // The listener's executor: the server and its connections run where the listener was bound.
  auto executor = bound->get_executor();
  inputs.set_fingerprint(certificate->fingerprint);
  auto listener = serve_office_api(std::move(*bound), std::move(*tls),
                                   OfficeServerOptions{settings.allowed, settings.http});
  if (!listener) {
    inputs.set_fingerprint("");
    co_return std::unexpected(listener.error());
  }
  const tcp::endpoint local = listener->local_endpoint();
  auto gate = std::make_shared<OfficeGate>(inputs.agreed);
  auto router =
      office_router(inputs.model_routes(), std::move(gate), office_certificate_pem(*certificate));
  inputs.print(fmt::format("tavrin: the office API is open on port {}\n", local.port()));
  auto server = api::HttpServer::serve(executor, local, std::move(*listener).into_source(),
                                       std::move(router));
  co_return Running{settings, std::move(server)};
}

// Serves the certificate without a key; everything else of `routes` asks for one first.
api::Router with_certificate(api::Router routes, const api::HeadCheck& gate, std::string pem) {
  // The gate decides on the head: a caller it refuses sends no body the node reads.
  routes.check_heads(gate, true);
  routes.route(http::verb::get, "/certificate.pem", certificate_route(std::move(pem)));
  return routes;
}

}  // namespace

api::Handler certificate_route(std::string pem) {
  auto text = std::make_shared<const std::string>(std::move(pem));
  return [text](api::Request) -> asio::awaitable<api::Response> {
    co_return api::Response::text(200, "application/x-pem-file", *text);
  };
}

api::Router office_router(api::Router model_routes, std::shared_ptr<OfficeGate> gate,
                          std::string pem) {
  return with_certificate(std::move(model_routes), office_key_head_check(std::move(gate)),
                          std::move(pem));
}

// One pass over the replicated settings: opens, re-opens or closes the listener as they ask.
asio::awaitable<void> follow_settings(const OfficeListenerInputs& inputs,
                                      std::optional<Running>& running) {
  auto desired = desired_settings(inputs);
  const bool same = running ? desired && *desired == running->settings : !desired;
  if (same) co_return;
  running.reset();  // stops the server, whose end closes the listener and frees the port
  inputs.set_fingerprint("");
  if (!desired) co_return;
  auto opened = co_await open_office(inputs, *desired);
  if (opened)
    running = std::move(*opened);
  else
    inputs.print(fmt::format("tavrin: the office API did not open: {}\n", opened.error().message));
}

asio::awaitable<void> run_office_listener(OfficeListenerInputs inputs) {
  std::optional<Running> running;
  for (;;) {
    co_await follow_settings(inputs, running);
    const bool more = co_await inputs.next_change();
    if (!more) break;
  }
  running.reset();
  inputs.set_fingerprint("");
}

std::optional<std::uint16_t> lan_api_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

Result<std::unique_ptr<api::HttpServer>> open_lan_api(asio::any_io_executor executor,
                                                      const std::filesystem::path& data,
                                                      std::uint16_t port, std::string key,
                                                      api::Router model_routes) {
  auto certificate = office_certificate(data);
  if (!certificate) return std::unexpected(certificate.error());
  auto tls = office_tls_config(certificate->certificate_der, certificate->key_der);
  if (!tls) return std::unexpected(tls.error());
  auto bound = api::HttpServer::listen(executor, tcp::endpoint(asio::ip::address_v4::any(), port));
  if (!bound) return std::unexpected(bound.error());
  OfficeServerOptions options;
  options.allowed.assign(kLanSourceRanges.begin(), kLanSourceRanges.end());
  auto listener = serve_office_api(std::move(*bound), std::move(*tls), std::move(options));
  if (!listener) return std::unexpected(listener.error());
  const tcp::endpoint local = listener->local_endpoint();
  auto router = with_certificate(std::move(model_routes), lan_key_head_check(std::move(key)),
                                 office_certificate_pem(*certificate));
  return api::HttpServer::serve(executor, local, std::move(*listener).into_source(),
                                std::move(router));
}

Result<std::unique_ptr<api::HttpServer>> open_lan_api_from_environment(
    asio::any_io_executor executor, const std::filesystem::path& data, api::Router model_routes) {
  const char* port_text = std::getenv("TAVRIN_LAN_API_PORT");
  const char* key = std::getenv("TAVRIN_API_KEY");
  if (port_text == nullptr || key == nullptr || *key == '\0')
    return std::unique_ptr<api::HttpServer>();
  const auto port = lan_api_port(port_text);
  if (!port) return std::unique_ptr<api::HttpServer>();
  return open_lan_api(std::move(executor), data, *port, key, std::move(model_routes));
}

}  // namespace tavrin::service::office
