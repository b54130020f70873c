#pragma once
// The office API on the gateways that the replicated `ApiNetwork` names, and the API on the local
// network that `serve` opens from the environment. Both serve the model routes over the office
// TLS server with the office certificate; "/certificate.pem" answers without a key.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tavrin/api/http.hpp"
#include "tavrin/api/ports.hpp"
#include "tavrin/api/server.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/service/office/admission.hpp"

namespace tavrin::service::office {

// The office API's port when the setting says 0.
inline constexpr std::uint16_t kDefaultOfficePort = 7603;

// The callers the API on the local network answers: private, shared and link-local networks.
inline constexpr std::array<std::string_view, 6> kLanSourceRanges{
    "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "fc00::/7", "fe80::/10"};

// GET "/certificate.pem": the PEM text as "application/x-pem-file".
api::Handler certificate_route(std::string pem);

// The office API's routes: `model_routes` behind the gate (its 404 and 405 answers too), then
// GET "/certificate.pem" without a key.
api::Router office_router(api::Router model_routes, std::shared_ptr<OfficeGate> gate,
                          std::string pem);

// What the office listener task works from: this node, its data folder, the replicated state and
// its changes, the model routes, where the running listener's fingerprint goes, and the threads
// its server runs on.
struct OfficeListenerInputs {
  std::filesystem::path data;
  std::string node_hex;  // this node's id, 64 lower-case hexadecimal digits
  // The replicated state now.
  std::function<std::shared_ptr<const consensus::state::Agreed>()> agreed;
  // Waits for the next application of committed entries; false once they end (the service stops).
  std::function<boost::asio::awaitable<bool>()> next_change;
  // A fresh set of the model-serving routes.
  std::function<api::Router()> model_routes;
  // The running listener's certificate fingerprint; empty while none runs.
  std::function<void(std::string)> set_fingerprint;
  // Where "the office API is open on port …" and its failures go.
  std::function<void(std::string_view)> print;
  // Where the listener accepts and its connections are served: the HTTP servers' threads, so that
  // no caller of the office API holds up the loop the task follows the settings on. None: the
  // task's own executor.
  boost::asio::any_io_executor servers{};
};

// Follows the replicated `ApiNetwork`: opens, re-opens or closes this device's office listener so
// that it serves exactly while this node is a gateway, with the current settings.
boost::asio::awaitable<void> run_office_listener(OfficeListenerInputs inputs);

// A port written as an unsigned 16-bit decimal number: digits after an optional "+". Anything
// else (empty, a lone sign, "-", other characters, above 65535) is none.
std::optional<std::uint16_t> lan_api_port(std::string_view text);

// The API on the local network at `port` on every IPv4 address, over TLS, for callers of
// kLanSourceRanges with `key`; runs until the returned server is dropped.
[[nodiscard]] Result<std::unique_ptr<api::HttpServer>> open_lan_api(
    boost::asio::any_io_executor executor, const std::filesystem::path& data, std::uint16_t port,
    std::string key, api::Router model_routes);

// The API on the local network as `serve` opens it: when TAVRIN_LAN_API_PORT holds a port and
// TAVRIN_API_KEY is not empty; none (and no certificate made) otherwise.
[[nodiscard]] Result<std::unique_ptr<api::HttpServer>> open_lan_api_from_environment(
    boost::asio::any_io_executor executor, const std::filesystem::path& data,
    api::Router model_routes);

}  // namespace tavrin::service::office
