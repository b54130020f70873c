// The licence lookup of a base model on the hub.
#include "tavrin/service/page/training/license_route.hpp"
#include "tavrin/service/page/jobs/page_route.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>

#include "tavrin/api/json_reply.hpp"
#include "tavrin/api/outgoing.hpp"
#include "tavrin/common/percent.hpp"
#include "tavrin/service/page/jobs/page_names.hpp"
#include "tavrin/service/page/jobs/route_helpers.hpp"
#include "tavrin/service/page/training/run_routes.hpp"

namespace tavrin::service::page::training {
namespace bhttp = boost::beast::http;
using Json = nlohmann::ordered_json;

namespace {

// A model's record is a few kilobytes; a larger answer is not one.
constexpr std::uint64_t kRecordMost = 16u << 20;

// One side of "owner/model": 1 to 96 ASCII letters, digits, '.', '_' or '-', not beginning with
// '.'. That also keeps "." and ".." from becoming a path segment of the hub's address.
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
  // Kept apart from an empty reply because the route answers them differently: 500 when false, 504
  // when there is a client but no reply.
  bool client = true;
  std::optional<HubReply> reply;
};

// One GET of `path` from the hub.
asio::awaitable<HubAsked> hub_get(const HubSettings& hub, std::string path) {
  auto parsed = boost::urls::parse_absolute_uri(hub.address);
  if (!parsed || parsed->scheme() != "https") co_return HubAsked{false, std::nullopt};
  // The address may carry a path of its own. Its closing slashes go because `path` begins with
  // one: a prefix "/mirror/" and "/api/models/a/b" join as "/mirror/api/models/a/b".
  std::string prefix(parsed->encoded_path());
  while (prefix.ends_with('/')) prefix.pop_back();
  api::OutgoingRequest request;
  request.url = "https://" + std::string(parsed->encoded_host_and_port()) + prefix + path;
  request.headers = {{"User-Agent", "tavrin-node/0.1.0"}};
  request.ca_file = hub.ca_file;
  request.limits = {hub.connect_limit, hub.whole_limit, hub.whole_limit, kRecordMost};
  auto call = co_await api::open_outgoing(std::move(request));
  if (!call) {
    // These two faults come from the settings, not from the network, so they are reported as no
    // client; any other fault leaves the default, a client without a reply.
    if (call.error().fault == api::OutgoingFault::authorities ||
        call.error().fault == api::OutgoingFault::address)
      co_return HubAsked{false, std::nullopt};
    co_return HubAsked{};
  }
  HubReply reply{call->head().status, std::nullopt};
  // The body is read only on success, since other statuses are judged by their number alone. A
  // read that fails leaves the body none but keeps the status.
  if (call->head().success()) {
    auto body = co_await call->read_body();
    if (body) reply.body = std::move(*body);
  }
  co_return HubAsked{true, std::move(reply)};
}

std::string reason_of(unsigned status) {
  // Beast maps a number it does not know to `unknown`, so such a status gets this fixed text in
  // the 502 message.
  if (bhttp::int_to_status(status) == bhttp::status::unknown) return "<unknown status code>";
  const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(status));
  return std::string(reason.data(), reason.size());
}

}  // namespace

HubSettings HubSettings::from_environment() {
  HubSettings hub;
  // A variable that is set but empty counts as unset and leaves the default address.
  if (const char* address = std::getenv("TAVRIN_HUB"); address && *address) hub.address = address;
  return hub;
}

// Exactly one '/' with a valid name on both sides: "a/b" passes, while "a", "a/b/c" and "/b" do
// not.
bool is_hub_model_name(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos)
    return false;
  return name_side(text.substr(0, slash)) && name_side(text.substr(slash + 1));
}

// A missing "model" gives the empty text, which is_hub_model_name refuses, so the route needs no
// case of its own for it.
std::string model_param(std::optional<std::string_view> query) {
  const auto raw = jobs::query_value(query, "model");
  if (!raw) return {};
  return form_decoded(*raw);
}

// Builds the answer from whatever the record holds. A field that is missing or of an unexpected
// type leaves its default, so even a record that is no object gives a full answer with an empty
// licence.
Json license_answer(std::string_view model, const nlohmann::json& record) {
  std::string license;
  Json name = nullptr, link = nullptr;
  bool gated = false;
  if (record.is_object()) {
    if (auto tags = record.find("tags"); tags != record.end() && tags->is_array())
      for (const auto& tag : *tags)
        if (tag.is_string() && tag.get_ref<const std::string&>().starts_with("license:")) {
          // Cuts the 8 characters of "license:", so "license:mit" gives "mit"; the first such tag
          // wins.
          license = tag.get<std::string>().substr(8);
          break;
        }
    if (auto card = record.find("cardData"); card != record.end() && card->is_object()) {
      // The card's licence replaces the tag's, but only when it is a string; otherwise the tag's
      // stays.
      if (auto l = card->find("license"); l != card->end() && l->is_string()) license = *l;
      // Name and link are copied with whatever JSON type they have.
      if (auto n = card->find("license_name"); n != card->end()) name = *n;
      if (auto k = card->find("license_link"); k != card->end()) link = *k;
    }
    // "gated" may be a boolean or a string naming the kind of gate; any string counts as gated.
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
                 // Has to come before the request: the decoded name is joined to the hub's path
                 // without escaping, and this rule leaves only characters that need none.
                 if (!is_hub_model_name(model))
                   co_return api::error_body(400, std::string(kNotAHubName));
                 HubAsked asked;
                 try {
                   asked = co_await hub_get(hub, "/api/models/" + model);
                 } catch (const std::exception&) {
                   // `client` is still true here, so a throw ends in the 504 below.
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
                 // With exceptions off, parse returns a discarded value for bad JSON. A body that
                 // could not be read is given the same value, so both end in one 502.
                 auto record = reply->body ? nlohmann::json::parse(*reply->body, nullptr, false)
                                           : nlohmann::json(nlohmann::json::value_t::discarded);
                 if (record.is_discarded())
                   co_return api::error_body(502, "Hugging Face answered something else");
                 co_return api::json_reply_no_store(200, license_answer(model, record));
               }));
  return router;
}

}  // namespace tavrin::service::page::training
