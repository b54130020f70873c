// GetCluster and SetBudget over the outgoing client's blocking form, one plain HTTP/1.1 request
// each, its failures told in the tray's own lines.
#include "tavrin/desktop/core/connect_client.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/error.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "tavrin/api/outgoing.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/protocol/wire.hpp"

namespace tavrin::desktop::core {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using api::OutgoingFault;
using api::OutgoingStep;

constexpr auto kConnectLimit = std::chrono::seconds(2);
constexpr auto kReceiveLimit = std::chrono::seconds(10);
constexpr std::string_view kService = "tavrin.v1.ClusterService";

// "host:port" split at the last colon; none when the port does not read.
std::optional<tcp::endpoint> endpoint_of(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const std::string port(address.substr(colon + 1));
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const unsigned long n = std::strtoul(port.c_str(), nullptr, 10);
  if (n > 65535) return std::nullopt;
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(ip, static_cast<unsigned short>(n));
}

// The outgoing client's failure as the tray tells it.
std::string failure_text(const api::OutgoingError& e) {
  if (e.fault == OutgoingFault::too_large)
    return fmt::format("an answer too large (over {} MiB)", kMaxAnswerBytes >> 20);
  if (e.fault == OutgoingFault::timed_out)
    return e.step == OutgoingStep::connecting ? "connection timed out"
                                              : system_error_text(ETIMEDOUT);
  if (e.cause.category() == boost::system::system_category())
    return system_error_text(e.cause.value());
  if (e.step == OutgoingStep::head) {
    if (e.cause == http::error::end_of_stream || e.cause == http::error::partial_message)
      return "no answer from the agent";
    if (e.cause == http::error::bad_status) return "an answer without a status";
    return "an answer that is not HTTP";
  }
  if (e.step == OutgoingStep::body && e.cause == http::error::partial_message)
    return "an answer cut short";
  if (e.step == OutgoingStep::body) return "an answer that is not HTTP";
  return e.message;
}

// A head whose words are no UTF-8 is no answer of the agent's.
bool readable(const api::OutgoingHead& head) {
  if (!is_valid_utf8(head.reason)) return false;
  for (const auto& [name, value] : head.headers)
    if (!is_valid_utf8(value)) return false;
  return true;
}

// One request; for a 200 the body, else the error text.
CallResult<std::string> call(const AgentAddress& agent, std::string_view method,
                             const tavrin::Bytes& body) {
  if (!endpoint_of(agent.api)) return std::unexpected(system_error_text(EINVAL));
  api::OutgoingRequest request;
  request.method = "POST";
  request.url = fmt::format("http://{}/{}/{}", agent.api, kService, method);
  request.headers = {{"Content-Type", "application/proto"},
                     {"Connect-Protocol-Version", "1"},
                     {"Connection", "close"}};
  request.body = std::string(body.begin(), body.end());
  request.limits = {kConnectLimit, kReceiveLimit, std::nullopt, kMaxAnswerBytes};
  auto answer = api::call_outgoing_blocking(std::move(request));
  if (!answer) return std::unexpected(failure_text(answer.error()));
  if (!readable(answer->head)) return std::unexpected("an answer that is not HTTP");
  if (answer->head.status != 200)
    return std::unexpected(
        agent_error_text(static_cast<std::uint16_t>(answer->head.status), answer->body));
  return std::move(answer->body);
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view trim_space(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

}  // namespace

std::string AgentAddress::port() const {
  const auto colon = api.rfind(':');
  return colon == std::string::npos ? std::string{} : api.substr(colon + 1);
}

std::string AgentAddress::panel_url() const { return "http://" + api + "/"; }

AgentAddress AgentAddress::from_setting(std::string_view value) {
  AgentAddress out;
  value = trim_space(value);
  if (value.empty()) return out;
  const auto space = value.find_first_of(" \t");
  const std::string_view api = value.substr(0, space);
  if (endpoint_of(api)) out.api = std::string(api);
  if (space != std::string_view::npos) {
    const std::string_view peers = trim_space(value.substr(space));
    if (endpoint_of(peers)) out.peers = std::string(peers);
  }
  return out;
}

AgentAddress AgentAddress::from_environment() {
  const char* v = std::getenv("TAVRIN_DESKTOP_AGENT");
  return from_setting(v ? v : "");
}

std::string system_error_text(int code) {
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

std::string agent_error_text(std::uint16_t status, std::string_view body) {
  const std::string text = lossy_utf8(body);
  constexpr std::string_view kMember = "\"message\":\"";
  const auto at = text.find(kMember);
  if (at != std::string::npos) {
    const auto start = at + kMember.size();
    const auto quote = text.find('"', start);
    std::string message =
        text.substr(start, quote == std::string::npos ? std::string::npos : quote - start);
    if (!message.empty()) return message;
  }
  return fmt::format("the agent answered {}", status);
}

tavrin::Bytes set_budget_body(const std::optional<v1::Budget>& budget) {
  if (!budget) return {};
  v1::SetBudgetRequest request;
  request.budget = *budget;
  return request.encode_to_bytes();
}

CallResult<v1::ClusterSnapshot> get_cluster(const AgentAddress& agent) {
  auto body = call(agent, "GetCluster", {});
  if (!body) return std::unexpected(std::move(body.error()));
  auto response = v1::GetClusterResponse::decode(bytes_of(*body));
  if (!response) return std::unexpected("the agent's answer: " + response.error().message());
  if (!response->cluster.has_value()) return std::unexpected("the agent sent no cluster");
  return std::move(*response->cluster);
}

CallResult<void> set_budget(const AgentAddress& agent, const std::optional<v1::Budget>& budget) {
  auto body = call(agent, "SetBudget", set_budget_body(budget));
  if (!body) return std::unexpected(std::move(body.error()));
  auto response = v1::SetBudgetResponse::decode(bytes_of(*body));
  if (!response) return std::unexpected("the agent's answer: " + response.error().message());
  return {};
}

bool is_agent_url(const boost::urls::url_view& url, const AgentAddress& agent) {
  const auto host = url.encoded_host();
  if (host != "127.0.0.1" && host != "localhost") return false;
  if (!url.has_port() || url.port() != agent.port()) return false;
  return url.scheme_id() == boost::urls::scheme::http;
}

}  // namespace tavrin::desktop::core
