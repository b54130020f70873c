// The anchor's routes for the maker's service.
#include "tavrin/service/anchor/routes.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "tavrin/api/json_reply.hpp"
#include "tavrin/common/ascii_case.hpp"
#include "tavrin/common/encoding.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/common/json_io.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/device/anchor_secret.hpp"
#include "tavrin/device/state_store.hpp"
#include "tavrin/membership/token.hpp"
#include "tavrin/models/catalog.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/service/anchor/givers.hpp"
#include "tavrin/service/anchor/task.hpp"

namespace tavrin::service::anchor {

namespace {

namespace cs = consensus::state;
using api::Request;
using api::Response;
using Json = nlohmann::json;  // keys in byte order
using api::json_reply;

// Gives back a copy, so a record does not point into the body it was made from.
std::string trimmed(std::string_view text) { return std::string(trim_unicode(text)); }

// The size is compared first, because the subtraction would wrap for a name shorter than five
// characters. The case is ignored: "model.GGUF" passes.
bool ends_with_gguf(std::string_view file) {
  constexpr std::string_view kEnd = ".gguf";
  return file.size() >= kEnd.size() &&
         equal_ascii_case(file.substr(file.size() - kEnd.size()), kEnd);
}

// The characters of a hub name: letters, digits, '.', '_' and '-'.
bool hub_name_char(char c) {
  // The cast is needed: std::isalnum is undefined for a negative char, which bytes above 127 can
  // be.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-';
}

// "owner/name", both parts of hub name characters, no "..": the repository goes into a hub
// address, where anything else could name another path of the hub.
bool hub_repository(std::string_view repo) {
  // Only the first slash splits. In "a/b/c" the second part is "b/c", and its slash fails the
  // character test, so exactly one slash can pass. "/name" and "owner/" fail here on an empty
  // part.
  const auto slash = repo.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == repo.size()) return false;
  if (repo.find("..") != std::string_view::npos) return false;
  return std::ranges::all_of(repo.substr(0, slash), hub_name_char) &&
         std::ranges::all_of(repo.substr(slash + 1), hub_name_char);
}

template <class T>
std::optional<T> body_of(const Request& request) {
  // Every reading error becomes none; the route that called picks the 400 text that says what its
  // body must hold.
  auto read = json::from_json<T>(request.message.body());
  if (!read) return std::nullopt;
  return std::move(*read);
}

// Gives a device its token in a fixed order: check the names, make the token, record the owner,
// have the log take the probation, and only then put the device among the waiting givers. An early
// return therefore leaves the later steps undone.
network::Task<Response> token_route(std::shared_ptr<Anchor> anchor,
                                    std::shared_ptr<WaitingGivers> givers, Request request) {
  const AnchorHandles& parts = anchor->handles();
  // 1-2.
  auto asked = body_of<Ask>(request);
  if (!asked) co_return api::json_error(400, kNamesGiver);
  auto device = parse_node_id_hex(asked->device);
  if (!device) co_return api::json_error(400, kDeviceInHex);
  // 3.
  if (!parts.cluster_key || !parts.cluster_log) co_return api::json_error(409, kNoClusterKey);
  // 4-5.
  const std::int64_t now = std::max<std::int64_t>(now_unix_ms(), 0);
  // The token takes its time in seconds while the probation below counts milliseconds: a now of
  // 1'700'000'123'456 is passed as 1'700'000'123.
  auto token = membership::issue_membership_token(*parts.cluster_key, *device,
                                                  {membership::MemberRight::Node}, now / 1000);
  if (!token) co_return api::json_error(500, kNoToken);
  // 6.
  Json revocation = Json::array();
  // The revocation ids are read out of the new token by verifying it against an empty revoked
  // list. The caller needs them later, since an "out" standing is accepted only with revocation
  // ids.
  if (auto read = membership::verify_membership_token(parts.cluster_key->id(), *device, *token, {}))
    for (const auto& id : read->revocation_ids) revocation.push_back(to_hex(id));
  // 7-9.
  const std::string device_hex = device->text();
  anchor->record_owner(device_hex, asked->owner);
  // One day past now. The same value goes to the log, to the waiting giver and into the reply, so
  // the three agree on when the probation ends.
  const std::int64_t probation_until = now + kProbationMs;
  cs::Change probation = cs::change::SetProbation{device_hex, probation_until};
  auto submitting = submit_anchor_change(parts, std::move(probation));
  // When the log refuses the probation, the device is not put among the waiting givers, so
  // giver_admission does not let it in on this token.
  if (!co_await std::move(submitting)) co_return api::json_error(503, kLogTakesNoChange);
  // The device comes with this token until its probation ends (the newest token counts).
  givers->put(*device, WaitingGiver{*token, probation_until}, now);
  // 10.
  Json addrs = Json::array();
  // Without an endpoint the reply still carries "addrs", as an empty list; "relays" below does the
  // same when there is no store or its relays cannot be read.
  if (const auto& endpoint = parts.endpoint)
    for (const auto& addr : endpoint->direct_addresses())
      addrs.push_back(network::socket_addr_text(addr));
  Json relays = Json::array();
  if (parts.store)
    if (auto read = device::read_relays(*parts.store))
      for (const auto& relay : *read) relays.push_back(relay);
  co_return json_reply(200, Json{{"addrs", std::move(addrs)},
                                 {"anchor", parts.self.text()},
                                 {"cluster", parts.cluster_key->id().text()},
                                 {"probationUntil", probation_until},
                                 {"relays", std::move(relays)},
                                 {"revocation", std::move(revocation)},
                                 {"token", to_base64(*token)}});
}

// Changes a device's standing through the log alone; it makes no token and leaves the waiting
// givers as they are. A "probation" standing counts a full day from this request, whatever was
// left of an earlier one.
network::Task<Response> standing_route(std::shared_ptr<const Anchor> anchor, Request request) {
  auto told = body_of<Told>(request);
  if (!told) co_return api::json_error(400, kNamesStanding);
  auto device = parse_node_id_hex(told->device);
  if (!device) co_return api::json_error(400, kDeviceInHex);
  // Stays empty for any standing but the two known ones, and also for "out" without revocation
  // ids, so one check below refuses all of these with 400.
  std::optional<cs::Change> change;
  if (told->standing == "probation")
    change = cs::change::SetProbation{device->text(), now_unix_ms() + kProbationMs};
  else if (told->standing == "out" && !told->revocation.empty())
    change = cs::change::RemoveMember{device->text(), told->revocation};
  if (!change) co_return api::json_error(400, kStandingIs);
  cs::Change submitted = std::move(*change);
  auto submitting = submit_anchor_change(anchor->handles(), std::move(submitted));
  if (!co_await std::move(submitting)) co_return api::json_error(503, kLogTakesNoChange);
  co_return json_reply(200, Json{{"ok", true}});
}

// Only checks and keeps the choice, so the reply does not wait for a download. The anchor task
// finds the record on a later pass and then fetches or starts the model.
Response model_route(const AnchorHandles& parts, const Request& request) {
  auto body = body_of<AnchorModel>(request);
  if (!body) return api::json_error(400, kNamesNoModel);
  auto record = checked_model(std::move(*body));
  if (!record) return api::json_error(400, record.error());
  // The same choice as the one kept keeps its hash: the model is here already.
  const auto kept = read_anchor_model(parts.data);
  // Both sides have been through checked_model, so they compare in split form: "name@Q8_0" equals
  // a body with model "name" and quant "Q8_0". Any difference leaves the hash empty, which makes
  // the task fetch the model.
  if (kept && kept->model == record->model && kept->quant == record->quant &&
      kept->repo == record->repo && kept->file == record->file)
    record->hash = kept->hash;
  write_anchor_model(parts.data, *record);
  // "here" is true only when the kept hash was carried over; false tells the caller that the model
  // is still to be fetched.
  return json_reply(200, Json{{"here", record->hash.has_value()}, {"model", record->model}});
}

Response ask_route(const Anchor& anchor, const Request& request) {
  auto question = body_of<Question>(request);
  // Refused before the stream is opened, so a bad question gets a plain 400 and not an error line
  // inside a 200 answer.
  if (!question || question->messages.empty() || question->max_tokens == 0)
    return api::json_error(400, kQuestionHas);
  v1::AskRequest ask;
  for (auto& said : question->messages)
    ask.messages.push_back(v1::ChatMessage{std::move(said.role), std::move(said.content)});
  ask.max_tokens = question->max_tokens;
  ask.temperature = question->temperature;
  // The question runs in a task of its own; the body reads its steps as they come.
  auto stream = std::make_shared<api::AskStream>(anchor.siblings().ask(std::move(ask)));
  // The status is fixed at 200 before the first step arrives; a failure after this point reaches
  // the caller as an "error" line from ask_line.
  Response response = Response::text(200, "application/x-ndjson", {});
  // The lambda holds the stream through a shared pointer, so the stream outlives this function and
  // lasts as long as the response's body.
  response.stream = [stream]() -> boost::asio::awaitable<std::optional<std::string>> {
    // A return of none ends the body. A step that has no line must therefore be skipped by looping
    // on, not returned.
    for (;;) {
      auto item = co_await stream->next();
      if (!item) co_return std::nullopt;
      if (auto line = ask_line(*item)) co_return line;
    }
  };
  return response;
}

}  // namespace

std::optional<NodeId> parse_node_id_hex(std::string_view text) {
  // 64 digits are the 32 bytes of the key; a shorter or longer text is refused before any
  // decoding.
  if (text.size() != 64) return std::nullopt;
  std::string lower(text);
  // Lower case first, so that keys written in either case decode alike.
  std::ranges::transform(lower, lower.begin(), ascii_lower);
  auto bytes = from_hex(lower);
  if (!bytes) return std::nullopt;
  // 32 bytes are not enough: this conversion can still refuse them as a key.
  auto id = network::node_id_from_bytes(*bytes);
  if (!id) return std::nullopt;
  return *id;
}

// Looks at the log's agreed state on each call, so a device stops counting as the anchor once the
// agreed anchors no longer name it.
bool is_anchor(const AnchorHandles& parts) {
  if (!parts.cluster_key || !parts.cluster_log) return false;
  return parts.cluster_log->agreed()->anchors.contains(parts.self.text());
}

bool secret_matches(std::string_view presented, std::string_view secret) {
  // Only a wrong length returns early; this reveals the length and nothing about the bytes.
  if (presented.size() != secret.size()) return false;
  unsigned char differ = 0;
  // Each differing pair leaves at least one bit set: 'a' ^ 'b' is 3, and later equal pairs, which
  // give 0, cannot clear it.
  for (std::size_t i = 0; i < secret.size(); ++i)
    differ |= static_cast<unsigned char>(presented[i] ^ secret[i]);
  // The compiler may not turn the loop above into an early exit: the result is read through a
  // volatile once every byte was looked at.
  volatile unsigned char result = differ;
  return result == 0;
}

api::Layer anchor_guard(std::shared_ptr<const Anchor> anchor) {
  return [anchor](api::Handler next) -> api::Handler {
    return [anchor, next = std::move(next)](Request request) -> network::Task<Response> {
      const AnchorHandles& parts = anchor->handles();
      const std::string presented(request.header(kAnchorHeader));
      // Browsers put an Origin header on a POST made by a page, so its mere presence marks the
      // request, whatever its value.
      const bool from_page = request.message.find("origin") != request.message.end();
      // The cheap checks come first; the secret is looked up only for a request that passed both.
      bool admitted = !from_page && is_anchor(parts);
      if (admitted) {
        auto secret = device::anchor_secret(parts.data);
        // No secret, or an empty one, admits nobody. Without the check for empty, an empty header
        // value would match an empty secret, both being of length 0.
        admitted = secret && !secret->empty() && secret_matches(presented, *secret);
      }
      // Every cause gets the same status and text, so the reply does not tell which check failed.
      if (!admitted) co_return api::json_error(403, kOnlyCentre);
      auto answering = next(std::move(request));
      co_return co_await std::move(answering);
    };
  };
}

std::expected<AnchorModel, std::string> checked_model(AnchorModel body) {
  // A fresh record is filled field by field, so a hash sent in the body is dropped; model_route
  // sets it only from the kept record.
  AnchorModel record;
  // The first "@" splits: " name @ Q8_0" gives "name" and "Q8_0". The body's own quant counts only
  // when the model has no "@".
  if (auto at = body.model.find('@'); at != std::string::npos) {
    record.model = trimmed(std::string_view(body.model).substr(0, at));
    record.quant = trimmed(std::string_view(body.model).substr(at + 1));
  } else {
    record.model = trimmed(body.model);
    record.quant = trimmed(body.quant);
  }
  record.repo = std::move(body.repo);
  record.file = std::move(body.file);
  // A file name makes this a hub choice. Its model name is then not looked up in the catalogue,
  // and the repository and file are what fetch will ask for.
  if (!record.file.empty()) {
    if (!hub_repository(record.repo) || !ends_with_gguf(record.file) ||
        record.file.find("..") != std::string::npos)
      return std::unexpected(std::string(kRepoAndFile));
    return record;
  }
  // An empty quantization is looked up as Q4_K_M but stays empty in the record. "name" and
  // "name@Q4_K_M" therefore count as two different choices when records are compared.
  auto known =
      models::find_catalog_model(record.model, record.quant.empty() ? "Q4_K_M" : record.quant);
  if (!known) return std::unexpected(std::move(known.error()));
  return record;
}

std::optional<std::string> ask_line(const api::Answer<v1::AskResponse>& item) {
  Json line;
  if (!item) {
    line = Json{{"error", item.error().message}};
  } else if (const auto* piece = item->piece()) {
    line = Json{{"piece", *piece}};
  } else if (const auto* queued = item->queued()) {
    line = Json{{"queued", {{"ahead", queued->ahead}}}};
  } else if (const auto* proof = item->proof()) {
    Json stages = Json::array();
    // A stage that names no node keeps its place in the list with an empty device, so the order
    // and number of stages stay as in the proof.
    for (const auto& stage : proof->stages) {
      const std::string device =
          stage.node ? to_hex(stage.node->ed25519_public_key) : std::string();
      stages.push_back(
          Json{{"device", device}, {"first", stage.layer_begin}, {"last", stage.layer_end}});
    }
    line = Json{{"proof",
                 {{"framesChecked", proof->frames_checked},
                  {"headLayers", proof->head_layers},
                  {"planVersion", proof->plan_version},
                  {"ring", proof->ring},
                  {"stages", std::move(stages)}}}};
  } else if (const auto* done = item->done()) {
    line = Json{{"done",
                 {{"generatedTokens", done->generated_tokens},
                  {"promptTokens", done->prompt_tokens},
                  {"tpotMs", done->tpot_ms},
                  {"ttftMs", done->ttft_ms}}}};
  } else {
    // Not the end of the answer: ask_route reads on to the next step.
    return std::nullopt;
  }
  // The dump is compact and escapes line feeds inside strings, so a piece with several lines of
  // text still takes one line of the stream.
  return line.dump() + "\n";
}

// Building the router also sets the anchor's admission hook. The token route and that hook share
// one WaitingGivers: what the route puts in is what the hook finds when the device connects.
api::Router anchor_routes(std::shared_ptr<Anchor> anchor) {
  namespace http = api::http;
  // The devices given a token are let in when they come.
  auto givers = std::make_shared<WaitingGivers>(anchor->handles().data);
  // The hook keeps only a weak pointer to the anchor. A shared one would form a cycle, as the
  // anchor holds the hook, and the anchor would never be freed.
  anchor->admit_with(giver_admission(anchor, givers));
  api::Router router;
  router.route(http::verb::post, "/anchor/v1/token", [anchor, givers](Request request) {
    return token_route(anchor, givers, std::move(request));
  });
  router.route(http::verb::post, "/anchor/v1/standing",
               [anchor](Request request) { return standing_route(anchor, std::move(request)); });
  router.route(http::verb::post, "/anchor/v1/model",
               [anchor](Request request) -> network::Task<Response> {
                 co_return model_route(anchor->handles(), request);
               });
  router.route(http::verb::post, "/anchor/v1/ask",
               [anchor](Request request) -> network::Task<Response> {
                 co_return ask_route(*anchor, request);
               });
  // The handlers above do not check the caller themselves; they rely on this layer.
  router.layer(anchor_guard(anchor));
  return router;
}

}  // namespace tavrin::service::anchor
