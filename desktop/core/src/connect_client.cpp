// GetCluster and SetBudget over one plain HTTP/1.1 request each, with no HTTP library: the head is
// one formatted text, the answer is read until the agent closes, and it is taken apart by hand.
#include "tavrin/desktop/core/connect_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "tavrin/common/ascii_case.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/protocol/wire.hpp"

namespace tavrin::desktop::core {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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

// Runs the pending operation for at most `limit`; false when it did not finish in time (it is
// then cancelled and drained).
bool run_within(asio::io_context& io, tcp::socket& socket, std::chrono::nanoseconds limit,
                const bool& done) {
  io.restart();
  io.run_for(limit);
  if (done) return true;
  boost::system::error_code ignored;
  socket.close(ignored);
  io.restart();
  io.run();
  return false;
}

// One request and the whole answer.
CallResult<std::string> exchange(const AgentAddress& agent, std::string_view method,
                                 const tavrin::Bytes& body) {
  const auto endpoint = endpoint_of(agent.api);
  if (!endpoint) return std::unexpected(system_error_text(EINVAL));
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  bool done = false;
  socket.async_connect(*endpoint, [&](const boost::system::error_code& e) {
    ec = e;
    done = true;
  });
  if (!run_within(io, socket, kConnectLimit, done)) return std::unexpected("connection timed out");
  if (ec) return std::unexpected(system_error_text(ec.value()));

  const std::string head = fmt::format(
      "POST /{}/{} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/proto\r\n"
      "Connect-Protocol-Version: 1\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      kService, method, agent.api, body.size());
  asio::write(socket, asio::buffer(head), ec);
  if (!ec && !body.empty()) asio::write(socket, asio::buffer(body), ec);
  if (ec) return std::unexpected(system_error_text(ec.value()));

  std::string answer;
  std::array<char, 16384> chunk{};
  for (;;) {
    std::size_t got = 0;
    done = false;
    socket.async_read_some(asio::buffer(chunk),
                           [&](const boost::system::error_code& e, std::size_t n) {
                             ec = e;
                             got = n;
                             done = true;
                           });
    if (!run_within(io, socket, kReceiveLimit, done))
      return std::unexpected(system_error_text(ETIMEDOUT));
    if (ec == asio::error::eof) break;
    if (ec) return std::unexpected(system_error_text(ec.value()));
    if (answer.size() + got > kMaxAnswerBytes)
      return std::unexpected(
          fmt::format("an answer too large (over {} MiB)", kMaxAnswerBytes >> 20));
    answer.append(chunk.data(), got);
  }
  return answer;
}

// Takes the answer apart; for a 200 the body, else the error text.
CallResult<std::string> call(const AgentAddress& agent, std::string_view method,
                             const tavrin::Bytes& body) {
  auto answer = exchange(agent, method, body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto parsed = parse_agent_response(*answer);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (parsed->status != 200) return std::unexpected(agent_error_text(parsed->status, parsed->body));
  return std::move(parsed->body);
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A decimal number of at most `most`, digits only with an optional leading "+".
template <class T>
std::optional<T> read_decimal(std::string_view text, T most) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    if (value > (most - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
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

CallResult<AgentAnswer> parse_agent_response(std::string_view answer) {
  const auto end = answer.size() < 4 ? std::string_view::npos : answer.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::unexpected("no answer from the agent");
  const std::string_view head = answer.substr(0, end);
  std::string_view body = answer.substr(end + 4);
  if (!is_valid_utf8(head)) return std::unexpected("an answer that is not HTTP");
  const auto first_space = head.find(' ');
  if (first_space == std::string_view::npos) return std::unexpected("an answer without a status");
  const auto second_space = head.find(' ', first_space + 1);
  const std::string_view status_text = head.substr(
      first_space + 1, second_space == std::string_view::npos ? std::string_view::npos
                                                              : second_space - first_space - 1);
  const auto status = read_decimal<std::uint16_t>(status_text, 65535);
  if (!status) return std::unexpected("an answer without a status");
  std::size_t at = 0;
  while (at <= head.size()) {
    auto line_end = head.find('\n', at);
    std::string_view line = head.substr(
        at, line_end == std::string_view::npos ? std::string_view::npos : line_end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos &&
        equal_ascii_case(line.substr(0, colon), "content-length")) {
      if (auto length =
              read_decimal<std::uint64_t>(trim_space(line.substr(colon + 1)), UINT64_MAX)) {
        if (*length > body.size()) return std::unexpected("an answer cut short");
        body = body.substr(0, static_cast<std::size_t>(*length));
        break;
      }
    }
    if (line_end == std::string_view::npos) break;
    at = line_end + 1;
  }
  return AgentAnswer{*status, std::string(body)};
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
