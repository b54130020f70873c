// The licence lookup of a base model on the hub.
#include "tavrin/service/page/training/license_route.hpp"
#include "tavrin/service/page/jobs/page_route.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>

#include "tavrin/api/json_reply.hpp"
#include "tavrin/common/percent.hpp"
#include "tavrin/service/page/jobs/route_helpers.hpp"
#include "tavrin/service/page/training/run_routes.hpp"

namespace tavrin::service::page::training {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using api::Request;
using api::Response;
using Json = nlohmann::ordered_json;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A model's record is a few kilobytes; a larger answer is not one.
constexpr std::uint64_t kRecordMost = 16u << 20;

bool name_side(std::string_view side) {
  if (side.empty() || side.size() > 96 || side.front() == '.') return false;
  for (const char c : side) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// What the hub said: its status, and the body when it is one to read.
struct HubReply {
  unsigned status = 0;
  std::optional<std::string> body;  // none: the body could not be read whole
};

// How a question to the hub went: no client to ask with (an address that is no https:// one, or
// certificates that cannot be read), no answer (no connection, no headers in time), or the reply.
struct HubAsked {
  bool client = true;
  std::optional<HubReply> reply;
};

// One GET of `path` from the hub.
asio::awaitable<HubAsked> hub_get(const HubSettings& hub, std::string path) {
  auto parsed = boost::urls::parse_absolute_uri(hub.address);
  if (!parsed || parsed->scheme() != "https") co_return HubAsked{false, std::nullopt};
  const std::string host = parsed->host_address();
  const std::string port = parsed->has_port() ? std::string(parsed->port()) : "443";
  std::string prefix(parsed->encoded_path());
  while (prefix.ends_with('/')) prefix.pop_back();

  ssl::context tls(ssl::context::tls_client);
  boost::system::error_code ec;
  if (hub.ca_file.empty())
    tls.set_default_verify_paths(ec);
  else
    tls.load_verify_file(hub.ca_file.string(), ec);
  if (ec) co_return HubAsked{false, std::nullopt};
  tls.set_verify_mode(ssl::verify_peer);

  auto executor = co_await asio::this_coro::executor;
  const auto until = std::chrono::steady_clock::now() + hub.whole_limit;
  tcp::resolver resolver(executor);
  auto [rec, found] = co_await resolver.async_resolve(host, port, use_tuple);
  if (rec) co_return HubAsked{};
  beast::ssl_stream<beast::tcp_stream> stream(executor, tls);
  asio::ip::make_address(host, ec);
  if (ec && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) co_return HubAsked{};
  stream.set_verify_callback(ssl::host_name_verification(host));
  beast::get_lowest_layer(stream).expires_after(hub.connect_limit);
  auto [cec, at] = co_await beast::get_lowest_layer(stream).async_connect(found, use_tuple);
  if (cec) co_return HubAsked{};
  beast::get_lowest_layer(stream).expires_at(until);
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (hec) co_return HubAsked{};

  bhttp::request<bhttp::empty_body> request{bhttp::verb::get, prefix + path, 11};
  request.set(bhttp::field::host, std::string(parsed->encoded_host_and_port()));
  request.set(bhttp::field::user_agent, "tavrin-node/0.1.0");
  auto [wec, wrote] = co_await bhttp::async_write(stream, request, use_tuple);
  if (wec) co_return HubAsked{};
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> answer;
  answer.body_limit(kRecordMost);
  auto [hdec, head] = co_await bhttp::async_read_header(stream, buffer, answer, use_tuple);
  if (hdec) co_return HubAsked{};
  HubReply reply{answer.get().result_int(), std::nullopt};
  if (reply.status >= 200 && reply.status <= 299) {
    auto [bec, body] = co_await bhttp::async_read(stream, buffer, answer, use_tuple);
    if (!bec) reply.body = std::move(answer.get().body());
  }
  beast::get_lowest_layer(stream).socket().close(ec);
  co_return HubAsked{true, std::move(reply)};
}

std::string reason_of(unsigned status) {
  if (bhttp::int_to_status(status) == bhttp::status::unknown) return "<unknown status code>";
  const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(status));
  return std::string(reason.data(), reason.size());
}

}  // namespace

HubSettings HubSettings::from_environment() {
  HubSettings hub;
  if (const char* address = std::getenv("TAVRIN_HUB"); address && *address) hub.address = address;
  return hub;
}

bool is_hub_model_name(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos)
    return false;
  return name_side(text.substr(0, slash)) && name_side(text.substr(slash + 1));
}

std::string model_param(std::optional<std::string_view> query) {
  const auto raw = jobs::query_value(query, "model");
  if (!raw) return {};
  return form_decoded(*raw);
}

Json license_answer(std::string_view model, const nlohmann::json& record) {
  std::string license;
  Json name = nullptr, link = nullptr;
  bool gated = false;
  if (record.is_object()) {
    if (auto tags = record.find("tags"); tags != record.end() && tags->is_array())
      for (const auto& tag : *tags)
        if (tag.is_string() && tag.get_ref<const std::string&>().starts_with("license:")) {
          license = tag.get<std::string>().substr(8);
          break;
        }
    if (auto card = record.find("cardData"); card != record.end() && card->is_object()) {
      if (auto l = card->find("license"); l != card->end() && l->is_string()) license = *l;
      if (auto n = card->find("license_name"); n != card->end()) name = *n;
      if (auto k = card->find("license_link"); k != card->end()) link = *k;
    }
    if (auto g = record.find("gated"); g != record.end())
      gated = g->is_string() || (g->is_boolean() && g->get<bool>());
  }
  Json answer;
  answer["model"] = model;
  answer["license"] = license;
  answer["license_name"] = std::move(name);
  answer["license_link"] = std::move(link);
  answer["gated"] = gated;
  return answer;
}

api::Router license_route(HubSettings hub) {
  api::Router router;
  router.route(api::http::verb::get, "/training/v1/license",
               jobs::page_route([hub](Request request) -> asio::awaitable<Response> {
                 const std::string model = model_param(jobs::query_of(request));
                 if (!is_hub_model_name(model))
                   co_return api::error_body(400, std::string(kNotAHubName));
                 HubAsked asked;
                 try {
                   asked = co_await hub_get(hub, "/api/models/" + model);
                 } catch (const std::exception&) {
                   asked.reply.reset();
                 }
                 if (!asked.client) co_return api::error_body(500, "no HTTP client");
                 std::optional<HubReply>& reply = asked.reply;
                 if (!reply) co_return api::error_body(504, "Hugging Face could not be reached");
                 if (reply->status == 401 || reply->status == 404)
                   co_return api::error_body(404, "Hugging Face knows no open model of that name");
                 if (reply->status < 200 || reply->status > 299)
                   co_return api::error_body(
                       502, fmt::format("Hugging Face answered {} {}", reply->status,
                                        reason_of(reply->status)));
                 auto record = reply->body ? nlohmann::json::parse(*reply->body, nullptr, false)
                                           : nlohmann::json(nlohmann::json::value_t::discarded);
                 if (record.is_discarded())
                   co_return api::error_body(502, "Hugging Face answered something else");
                 co_return api::json_reply_no_store(200, license_answer(model, record));
               }));
  return router;
}

}  // namespace tavrin::service::page::training
