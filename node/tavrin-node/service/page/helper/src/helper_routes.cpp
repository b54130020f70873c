// The assistant's routes: its key, mode and limit, its history, the commands run on its advice,
// and the question handed to one run of the worker package.
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include <boost/beast/http/verb.hpp>

#include "parts.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/common/json.hpp"
#include "tavrin/common/json_body.hpp"
#include "tavrin/common/seconds_setting.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/device/secrets.hpp"
#include "tavrin/platform/system_facts.hpp"
#include "tavrin/service/page/helper/bodies.hpp"
#include "tavrin/service/page/helper/settings.hpp"
#include "tavrin/service/page/jobs/json_lines.hpp"
#include "tavrin/service/page/jobs/local_api.hpp"
#include "tavrin/service/page/jobs/page_route.hpp"

namespace tavrin::service::page::helper {

namespace {

// Answers the assistant's routes from files in the data folder and runs the worker for a question.
// Each request goes through jobs::page_route to the blocking runner, where a function reads the
// stored state afresh, so no setting is held between requests. Key, mode and limit are written by
// their own routes and read again by ask(), which hands them to helper_ask_call and logs the use
// in "usage.jsonl". That log closes the circle: history() shows it, and the next question's limit
// check adds it up.
constexpr std::uint64_t kConversationMost = 4'194'304;
constexpr std::size_t kHistoryMost = 200;
constexpr std::size_t kCommandMost = 2'000;
constexpr std::size_t kQuestionKept = 120;
constexpr std::string_view kSecret = "claude";
constexpr std::string_view kTooLong = "the conversation is too long: start a new one";
constexpr std::string_view kNoAnswer = "the helper did not answer";
constexpr std::string_view kNoSandbox =
    "the helper advises, or asks before each command; acting on its own needs the sandbox, which "
    "is not built yet";

// The member of an object, null when the value is no object or has none.
Json member(const Json& value, const char* key) {
  // A value that is no object gives null, so calls can be chained on a worker's answer of any
  // shape without a check between them.
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? Json(nullptr) : *it;
}

// A log's records, newest first, at most `kHistoryMost`.
Json newest(const fs::path& log) {
  // The whole log is read and turned round before the cut, so of 250 records the 50 oldest are
  // left out.
  std::vector<Json> lines = jobs::read_json_lines(log);
  std::reverse(lines.begin(), lines.end());
  if (lines.size() > kHistoryMost) lines.resize(kHistoryMost);
  return Json(std::move(lines));
}

// Writes a setting's file whole; the error's text on failure.
std::optional<std::string> write_setting(const fs::path& data, const char* name,
                                         std::string_view text) {
  std::error_code ec;
  // The error code is not looked at: if the folder could not be made, the write below fails and
  // its message is the one returned.
  fs::create_directories(helper_folder(data), ec);
  if (auto wrote = write_file_atomic(helper_folder(data) / name, text); !wrote)
    return wrote.error().message;
  return std::nullopt;
}

Response overview(const fs::path& data) {
  const auto key = device::read_secret(data, kSecret);
  Json out;
  out["key"] = key.has_value();
  // Only a hint of the key goes to the page, and null when no key is stored.
  out["hint"] = key ? Json(device::secret_hint(*key)) : Json(nullptr);
  out["work"] = device::find_worker_code().has_value();
  out["mode"] = read_mode(data);
  return reply(out);
}

Response keep_key(const fs::path& data, const Request& request) {
  auto body = json::read_body<NewKey>(request.message.body(), kNewKey);
  if (!body) return refuse(400, "give the key");
  // Trimmed before the check and the storing, so a key pasted with space around it is kept without
  // it.
  const std::string key(trim_unicode(body->key));
  if (!device::secret_looks_valid(kSecret, key))
    return refuse(400, device::secret_form_message(kSecret));
  if (auto stored = device::store_secret(data, kSecret, key); !stored)
    return refuse(500, stored.error().message);
  return reply({{"key", true}});
}

Response forget_key(const fs::path& data) {
  std::error_code ec;
  // With an error code the removal does not throw, and a file that does not exist is no error.
  fs::remove(helper_folder(data) / "anthropic.key", ec);
  device::delete_secret(data, kSecret);
  return reply({{"key", false}});
}

Response history(const fs::path& data) {
  Json out;
  // The sum covers every record of the month, while the list below stops at 200, so the two need
  // not agree.
  out["month"] = tokens_this_month(data, now_unix_ms());
  out["limit"] = read_limit(data);
  out["asked"] = newest(helper_folder(data) / "usage.jsonl");
  out["commands"] = newest(helper_folder(data) / "commands.jsonl");
  return reply(out);
}

Response note_ran(const fs::path& data, const Request& request) {
  auto ran = json::read_body<Ran>(request.message.body(), kRan);
  if (!ran) return refuse(400, "give the command");
  std::string command;
  // Line breaks are dropped before the cut, so they do not count towards the 2'000 characters.
  // Nothing takes their place: two lines "a" and "b" become "ab".
  for (char c : ran->command)
    if (c != '\n' && c != '\r') command += c;
  command = first_characters(command, kCommandMost);
  const std::string& risk = ran->risk;
  Json record;
  record["at"] = now_unix_ms();
  record["command"] = command;
  record["edited"] = ran->edited;
  // An absent or unknown risk is logged as "change", so the log holds only the three known words.
  record["risk"] = risk == "read" || risk == "change" || risk == "danger" ? risk : "change";
  // A host name need not be UTF-8, and the JSON library throws when it writes out a string that is
  // not.
  record["where"] = lossy_utf8(platform::host_name());
  jobs::write_file_creating_folders(helper_folder(data) / "commands.jsonl", record);
  return reply({{"kept", true}});
}

Response set_limit(const fs::path& data, const Request& request) {
  auto limit = json::read_body<Limit>(request.message.body(), kLimit);
  if (!limit) return refuse(400, "give the limit in tokens");
  // Saved as decimal text, the form read_limit reads back; 0 is accepted and means no limit.
  if (auto failed = write_setting(data, "limit", std::to_string(limit->tokens)))
    return refuse(500, *failed);
  return reply({{"limit", limit->tokens}});
}

Response set_mode(const fs::path& data, const Request& request) {
  auto mode = json::read_body<Mode>(request.message.body(), kMode);
  if (!mode) return refuse(400, "give the mode");
  // Refused here because read_mode takes any unknown word for "ask": a third mode would be stored
  // and then silently read as another.
  if (mode->mode != "advise" && mode->mode != "ask") return refuse(400, kNoSandbox);
  if (auto failed = write_setting(data, "mode", mode->mode)) return refuse(500, *failed);
  return reply({{"mode", mode->mode}});
}

// The member "question" of a conversation that is a JSON object; empty otherwise.
std::string question_of(std::string_view body) {
  // A body that does not read only leaves the logged question empty; ask() still hands it to the
  // worker unchanged.
  auto value = json::read_document(body, [](json::Reader& r) { return r.any(); });
  if (!value || !value->is_object()) return {};
  const auto it = value->find("question");
  return it != value->end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Refuses in a fixed order before any worker starts: size, key, worker code, then the month's
// limit. After the run, the tokens it cost are logged whether or not it gave an answer, since the
// limit is worked out from that log.
Response ask(const HelperHandles& handles, const Request& request) {
  const fs::path& data = handles.data;
  const std::string& body = request.message.body();
  // A conversation of exactly 4'194'304 bytes still passes.
  if (body.size() > kConversationMost) return refuse(413, kTooLong);
  HelperAsk asked;
  asked.mode = read_mode(data);
  asked.api = jobs::local_api_url(request.header("host")).value_or(std::string());
  auto key = device::read_secret(data, kSecret);
  if (!key) return refuse(409, "no Anthropic key: add yours in the helper");
  // A question that the next two checks refuse has still used the key.
  device::record_secret_use(data, kSecret, "the helper's question");
  if (!device::find_worker_code())
    return refuse(503, "the training environment is not installed on this computer");
  // Only tokens already logged count. With a limit of 1'000, a question at 999 still runs and may
  // go far past it; the next one is refused.
  if (const std::uint64_t limit = read_limit(data);
      limit > 0 && tokens_this_month(data, now_unix_ms()) >= limit)
    return refuse(409, "this month's limit of the helper is reached: raise it on the Helper page");
  const std::string question = first_characters(question_of(body), kQuestionKept);
  asked.key = std::move(*key);
  asked.tools = (helper_folder(data) / "tools.json").string();
  asked.body = body;

  // The result needs a value before the try block, and the call below replaces it.
  Result<nlohmann::ordered_json> run = fail(std::string(kNoAnswer));
  try {
    run = helper_ask_call(data, asked, handles.limits.question);
  } catch (const std::exception&) {
    return refuse(502, kNoAnswer);
  }
  if (!run) return refuse(502, run.error().message);
  const Json answer(*run);
  const Json usage = member(answer, "usage");
  const fs::path log = helper_folder(data) / "usage.jsonl";
  Json record;
  // Input and output are copied as the worker gave them, null when missing; counted_tokens later
  // takes anything but a non-negative integer as 0.
  record["at"] = now_unix_ms();
  record["input"] = member(usage, "input");
  record["output"] = member(usage, "output");
  record["question"] = question;
  if (member(answer, "event") == "answered") {
    const Json proposals = member(answer, "proposals");
    record["looked"] = member(answer, "looked");
    record["model"] = member(answer, "model");
    // Logs how many proposals there were, not the proposals themselves.
    record["proposals"] = proposals.is_array() ? proposals.size() : 0;
    jobs::write_file_creating_folders(log, record);
    return reply(answer);
  }
  // A run without an answer may still have cost tokens. It is logged only then, marked as failed,
  // so that it counts towards the month; one that cost nothing leaves no record.
  if (counted_tokens(record["input"]) + counted_tokens(record["output"]) > 0) {
    record["failed"] = true;
    record["model"] = nullptr;
    record["proposals"] = 0;
    jobs::write_file_creating_folders(log, record);
  }
  // The worker's own explanation becomes the error when it is a string.
  const Json text = member(answer, "text");
  return refuse(502, text.is_string() ? text.get<std::string>() : std::string(kNoAnswer));
}

}  // namespace

// A setting that gives no value leaves the default of its member.
HelperLimits HelperLimits::from_environment() {
  HelperLimits limits;
  if (auto question = seconds_setting("TAVRIN_HELPER_SECONDS")) limits.question.helper = *question;
  if (auto check = seconds_setting("TAVRIN_TOOL_CHECK_SECONDS")) limits.tool_check = *check;
  return limits;
}

api::Router helper_routes(HelperHandles handles) {
  // The handles live in shared state because the handler of a question keeps them after this
  // function returns. The other handlers need only the data folder and hold their own copy.
  auto state = std::make_shared<const HelperHandles>(std::move(handles));
  const api::BlockingRunner& blocking = state->blocking;
  const fs::path data = state->data;
  api::Router router;
  router.route(http::verb::get, "/helper/v1",
               jobs::page_route(blocking, [data](const Request&) { return overview(data); }));
  router.route(http::verb::post, "/helper/v1/key",
               jobs::page_route(blocking, [data](const Request& r) { return keep_key(data, r); }));
  router.route(http::verb::delete_, "/helper/v1/key",
               jobs::page_route(blocking, [data](const Request&) { return forget_key(data); }));
  router.route(http::verb::get, "/helper/v1/history",
               jobs::page_route(blocking, [data](const Request&) { return history(data); }));
  router.route(http::verb::post, "/helper/v1/ran",
               jobs::page_route(blocking, [data](const Request& r) { return note_ran(data, r); }));
  router.route(http::verb::post, "/helper/v1/limit",
               jobs::page_route(blocking, [data](const Request& r) { return set_limit(data, r); }));
  router.route(http::verb::post, "/helper/v1/mode",
               jobs::page_route(blocking, [data](const Request& r) { return set_mode(data, r); }));
  // Built by hand, unlike the routes above, because it needs its own body limit, a check on the
  // head and its own form of refusal.
  api::Router::Route question;
  question.method = http::verb::post;
  question.path = "/helper/v1/ask";
  question.handler =
      jobs::page_route(blocking, [state](const Request& r) { return ask(*state, r); });
  question.body_limit = kConversationMost;
  // The caller is checked on the request's head too, so that a conversation from elsewhere is
  // not read.
  question.checks = {jobs::this_computer_head};
  // A body stopped by the route's limit gets the same words as one refused in ask(); other
  // statuses keep their message.
  question.refusal_form = [](unsigned status, std::string_view message) {
    return refuse(status, status == 413 ? kTooLong : message);
  };
  router.route(std::move(question));
  return router;
}

}  // namespace tavrin::service::page::helper
