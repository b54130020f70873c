// What the model-serving dialects share.
#include "tavrin/api/dialects/shared.hpp"

#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "tavrin/common/json.hpp"
#include "tavrin/common/lower_case.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/common/utf8.hpp"

namespace tavrin::api {
namespace {

// The serving documents are the node's own JSON texts; a text that does not read gives the
// default.
Json document(const std::string& text) {
  // An array, number or string at the top level counts as unreadable too, so callers get an object
  // in every case. Looking up a key in the empty one finds nothing, and each setting keeps its
  // default.
  auto j = parse_client_json(text);
  return j && j->is_object() ? std::move(*j) : Json::object();
}

}  // namespace

// Runs in two steps: the shape check bounds depth and item counts, then the parser builds the
// value. The order matters, since the parse call is given no limits of its own and would build
// whatever it is handed.
std::expected<Json, std::string> read_client_body(std::string_view body) {
  // The library's parser with a callback, which could bound the depth itself, takes time growing
  // with the square of an array of objects: the shape is checked in one pass first instead.
  if (auto shape = json::check_shape(body, kClientJsonDepth, kClientJsonItems); !shape) {
    // Two limits share one error type, so the kind picks the sentence. Any kind other than
    // TooLarge is reported as nesting.
    if (shape.error().is(ErrorKind::TooLarge))
      return std::unexpected(
          fmt::format("the body has an array or object of more than {} items", kClientJsonItems));
    return std::unexpected(
        fmt::format("the body nests arrays and objects more than {} deep", kClientJsonDepth));
  }
  try {
    // The arguments after the range are: no callback, throw on bad input, and do not accept
    // comments. The throw is turned into an error value just below, so no JSON exception leaves
    // this function.
    return Json::parse(body.begin(), body.end(), nullptr, true, false);
  } catch (const Json::exception&) {
    return std::unexpected(std::string("the body is not JSON"));
  }
}

// For callers that only need to know whether the text read. The limits of read_client_body hold
// here as well, and its error sentence is dropped.
std::optional<Json> parse_client_json(std::string_view text) {
  auto read = read_client_body(text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// One line without spaces. The replace handler matters for text from clients and models: with the
// library's default handler, dump throws on invalid UTF-8, while here the bad bytes become the
// replacement character.
std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Gives null for a value that is not an object as well as for an absent key, so callers can look
// up first and check the type afterwards. The pointer reaches into the given value and is good
// only while that value lives unchanged.
const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// Walks a JSON Pointer one token at a time. For "/function/name" the first round finds the next
// slash at 9 and takes the 8 characters of "function", and the second finds no further slash and
// takes "name". An empty pointer gives the value itself; a pointer that does not start with a
// slash gives null.
const Json* at_pointer(const Json& value, std::string_view pointer) {
  const Json* at = &value;
  std::size_t i = 0;
  while (i < pointer.size()) {
    if (pointer[i] != '/') return nullptr;
    const std::size_t end = pointer.find('/', i + 1);
    std::string token(pointer.substr(
        i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1));
    // "~1" is "/" and "~0" is "~".
    std::string key;
    // Both escapes are decoded in one pass, so a decoded character is never read again: "~01"
    // becomes "~1" and not a slash. A tilde before any other character stays as it is.
    for (std::size_t k = 0; k < token.size(); ++k) {
      if (token[k] == '~' && k + 1 < token.size() && (token[k + 1] == '0' || token[k + 1] == '1')) {
        key.push_back(token[k + 1] == '0' ? '~' : '/');
        ++k;
      } else {
        key.push_back(token[k]);
      }
    }
    if (at->is_object()) {
      at = member(*at, key);
    } else if (at->is_array()) {
      // An array index is plain digits without a leading zero, so "0" and "10" pass while "01" and
      // "-" do not. At most nine digits are let through, which keeps stoul from throwing:
      // 999999999 fits any unsigned long.
      if (key.empty() || key.size() > 9 ||
          key.find_first_not_of("0123456789") != std::string::npos ||
          (key.size() > 1 && key[0] == '0'))
        return nullptr;
      const std::size_t index = std::stoul(key);
      // An index past the end gives null like an absent key, where operator[] on a const array
      // would be undefined.
      at = index < at->size() ? &(*at)[index] : nullptr;
    } else {
      return nullptr;
    }
    if (!at) return nullptr;
    // The last token has been used. Without this exit i would be set to npos; a trailing slash
    // still gets here with an empty key, which is looked up as such.
    if (end == std::string_view::npos) break;
    i = end;
  }
  return at;
}

// ----- Documents -----

// A serving document's text, read on `blocking`, as JSON.
template <class Read>
boost::asio::awaitable<Json> read_serving_document(const BlockingRunner& blocking, Read read) {
  // The text lives in the coroutine's frame, which stays in place while the coroutine is
  // suspended. The job fills it by reference, so it may be read only after the await.
  std::string text;
  auto reading = blocking.run([&] { text = read(); });
  co_await std::move(reading);
  co_return document(text);
}

// The model name is taken by value so that it sits in this coroutine's frame: the reading lambda
// refers to it from the blocking job. The state is only referenced and has to outlive the await.
boost::asio::awaitable<Style> model_style_of(const ApiState& state, std::string model) {
  auto reading =
      read_serving_document(state.blocking, [&] { return state.names->model_style(model); });
  const Json j = co_await std::move(reading);
  Style s;
  if (const Json* t = member(j, "temperature"); t && t->is_number())
    s.temperature = t->get<float>();
  // Counts that are negative, fractional or above 4294967295 are passed over rather than cut down:
  // 4294967296 would otherwise become 0 when narrowed to 32 bits.
  if (const Json* m = member(j, "max_tokens");
      m && m->is_number_unsigned() && m->get<std::uint64_t>() <= 0xffffffffu)
    s.max_tokens = m->get<std::uint32_t>();
  s.stop = read_stop_words(member(j, "stop"));
  if (const Json* i = member(j, "instruction"); i && i->is_string())
    s.instruction = i->get<std::string>();
  co_return s;
}

boost::asio::awaitable<ModelNames> model_names_of(const ApiState& state) {
  auto reading = read_serving_document(state.blocking, [&] { return state.names->model_names(); });
  const Json j = co_await std::move(reading);
  ModelNames out;
  // An entry counts only when both its name and its model are strings. Others are skipped one by
  // one, so a bad entry does not cost the rest of the table.
  if (const Json* names = member(j, "names"); names && names->is_array()) {
    for (const auto& e : *names) {
      const Json* n = member(e, "name");
      const Json* m = member(e, "model");
      if (n && n->is_string() && m && m->is_string())
        out.names.push_back({n->get<std::string>(), m->get<std::string>()});
    }
  }
  // Only the exact word "refuse" changes the policy; any other value leaves the default of
  // ModelNames.
  if (const Json* u = member(j, "unknown");
      u && u->is_string() && u->get<std::string>() == "refuse")
    out.unknown = UnknownName::refuse;
  co_return out;
}

boost::asio::awaitable<ApiFeatures> api_features_of(const ModelNamesPort& names,
                                                    const BlockingRunner& blocking) {
  auto reading = read_serving_document(blocking, [&] { return names.api_features(); });
  const Json j = co_await std::move(reading);
  ApiFeatures f;
  // Sizes from 1 to 64 are accepted. A 0 or 65 is ignored and not clamped, so the default stays.
  if (const Json* mb = member(j, "request_mb"); mb && mb->is_number_unsigned()) {
    const auto v = mb->get<std::uint64_t>();
    if (v >= 1 && v <= 64) f.request_mb = static_cast<std::uint32_t>(v);
  }
  // Changes a switch only for a JSON true or false, so a missing key, a 0 or the text "false"
  // leaves it as it was.
  auto flag = [&](const char* key, bool& out) {
    if (const Json* b = member(j, key); b && b->is_boolean()) out = b->get<bool>();
  };
  flag("stream", f.stream);
  flag("tools", f.tools);
  flag("json", f.json);
  flag("embeddings", f.embeddings);
  co_return f;
}

// The caller has to say whether the client sent a temperature, because a sent one wins over the
// style's. The other settings are merged by their own rules below.
void apply_model_style(const Style& style, v1::AskRequest& request, bool temperature_given) {
  if (!temperature_given && style.temperature) request.temperature = *style.temperature;
  // The style's limit is both the default and the ceiling, with 0 in the request meaning none was
  // given. With a style limit of 500, a request for 0 or 2000 gets 500 and one for 200 keeps 200.
  if (style.max_tokens && (request.max_tokens == 0 || request.max_tokens > *style.max_tokens))
    request.max_tokens = *style.max_tokens;
  // The client's stop words stay first and keep their order; the style's are appended unless
  // already there.
  for (const auto& s : style.stop)
    if (std::find(request.stop.begin(), request.stop.end(), s) == request.stop.end())
      request.stop.push_back(s);
  // A question without messages (a plain prompt) takes no instruction.
  const std::string_view instruction = trim_unicode(style.instruction);
  if (!instruction.empty() && !request.messages.empty())
    put_system_text(request.messages, instruction, "\n\n");
}

// The header's value is in seconds. It is added only for the kinds of error that worth_retrying
// accepts.
Response with_retry_hint(Response response, ApiErrorKind kind) {
  if (worth_retrying(kind)) response.headers.emplace_back("retry-after", "1");
  return response;
}

// ----- Names -----

boost::asio::awaitable<std::optional<RunningModel>> running_model(const ApiState& state) {
  co_return co_await state.names->running_model();
}

boost::asio::awaitable<std::optional<std::string>> running_model_name(const ApiState& state) {
  auto finding = running_model(state);
  auto running = co_await std::move(finding);
  if (!running) co_return std::nullopt;
  co_return std::move(running->name);
}

// Works because a message takes at least one token, so this can refuse a request without counting
// tokens. With a context of 4096, 4096 messages pass and 4097 do not; a context of 0 turns the
// check off.
std::optional<std::string> too_many_messages(std::size_t messages, std::uint32_t context) {
  if (context == 0 || messages <= context) return std::nullopt;
  return fmt::format(
      "the request holds {} messages, more than the model's context of {} tokens can hold",
      messages, context);
}

// Both sides of a name comparison go through this, so " Fast " and "fast" are the same name.
// Comparing a folded name with a raw one would miss such matches.
std::string fold_name(std::string_view name) { return lower_case_text(trim_unicode(name)); }

// Tries the running model's own name first, then the table, then the policy for unknown names. The
// default result means that the request may go on.
ModelCheck check_model_name(std::string_view requested, const ModelNames& names,
                            std::string_view running) {
  const std::string wanted = fold_name(requested);
  if (wanted.empty() || wanted == fold_name(running)) return {};
  for (const auto& entry : names.names) {
    // The first entry with the wanted name decides. If its model is not the running one the answer
    // is not_running, even when a later entry has the same name.
    if (fold_name(entry.name) != wanted) continue;
    if (fold_name(entry.model) == fold_name(running)) return {};
    return {ModelCheck::Outcome::not_running, entry.name, entry.model};
  }
  if (names.unknown == UnknownName::main) return {};
  return {ModelCheck::Outcome::no_such_model, std::string(trim_unicode(requested)), {}};
}

// Only for a check that failed: any outcome other than not_running is worded as a missing model,
// the default one included.
ApiError model_check_error(const ModelCheck& check) {
  if (check.outcome == ModelCheck::Outcome::not_running)
    return {fmt::format("the model `{}` stands for ({}) is not running in the cluster now",
                        check.name, check.model),
            ApiErrorKind::unavailable};
  return {fmt::format("the model `{}` does not exist on this server", check.name),
          ApiErrorKind::not_found};
}

// The running model's own name comes first, then each table name that stands for it, in table
// order. For "Big" with the entries "fast" and "FAST", both for "big", the result is "Big" and
// "fast".
std::vector<std::string> names_for_model(std::string_view running, const ModelNames& names) {
  std::vector<std::string> out{std::string(running)};
  // The folded form of every name in out, kept in step with it. Its front is the running model's
  // name, which is what the entries' models are compared with.
  std::vector<std::string> folded{fold_name(running)};
  for (const auto& entry : names.names) {
    if (fold_name(entry.model) != folded.front()) continue;
    std::string f = fold_name(entry.name);
    if (std::find(folded.begin(), folded.end(), f) != folded.end()) continue;
    folded.push_back(std::move(f));
    out.push_back(entry.name);
  }
  return out;
}

Json openai_model_entry(std::string_view name) {
  return Json{{"created", 0}, {"id", name}, {"object", "model"}, {"owned_by", "tavrin"}};
}

std::string utc_time_text() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  // Fills the local tm, where gmtime would use a buffer shared between threads. The year is
  // counted from 1900 and the month from 0, hence the additions below.
  gmtime_r(&now, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The modification time is the moment of the call, so two listings of the same model can differ in
// it. The size and digest are constants.
Json ollama_model_entry(std::string_view name) {
  return Json{{"details", Json{{"format", "gguf"}}}, {"digest", ""}, {"model", name},
              {"modified_at", utc_time_text()},      {"name", name}, {"size", 0}};
}

// Takes the text of every part that has one, whatever the part's type, and keeps the pieces apart.
// message_content_text is stricter about the type and joins them.
std::vector<std::string> content_texts(const Json& parts) {
  std::vector<std::string> out;
  if (!parts.is_array()) return out;
  for (const auto& p : parts)
    if (const Json* t = member(p, "text"); t && t->is_string())
      out.push_back(t->get<std::string>());
  return out;
}

// Each source has all three keys, with null for one the hit lacks, so a reader need not test for
// missing keys. Other keys of a hit are left out.
Json sources_json(const std::vector<Json>& hits) {
  Json out = Json::array();
  for (const auto& hit : hits) {
    Json s;
    for (const char* key : {"file", "page", "text"}) {
      const Json* v = member(hit, key);
      s[key] = v ? *v : Json(nullptr);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// ----- Requests -----

std::vector<std::string> read_stop_words(const Json* value) {
  std::vector<std::string> out;
  if (!value) return out;
  if (value->is_string()) {
    if (!value->get_ref<const std::string&>().empty()) out.push_back(value->get<std::string>());
  } else if (value->is_array()) {
    for (const auto& e : *value)
      if (e.is_string() && !e.get_ref<const std::string&>().empty())
        out.push_back(e.get<std::string>());
  }
  return out;
}

// No content and null content are an empty text, while nullopt means a shape that cannot be a
// message, such as a number or an object. Callers must keep the two apart.
std::optional<std::string> message_content_text(const Json* content) {
  if (!content || content->is_null()) return std::string();
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return std::nullopt;
  // Parts are joined with nothing between them, and parts that are not text are skipped without an
  // error: the texts "a" and "b" around an image give "ab".
  std::string out;
  for (const auto& part : *content) {
    const Json* type = member(part, "type");
    const Json* text = member(part, "text");
    if (type && type->is_string() && type->get_ref<const std::string&>() == "text" && text &&
        text->is_string())
      out += text->get_ref<const std::string&>();
  }
  return out;
}

// Gives nullopt when the function or its name is missing. An id is optional, and one that is not a
// string leaves the call's id as it was.
std::optional<ToolCall> read_tool_call(const Json& element) {
  const Json* function = member(element, "function");
  if (!function) return std::nullopt;
  const Json* name = member(*function, "name");
  if (!name || !name->is_string()) return std::nullopt;
  ToolCall call;
  call.name = name->get<std::string>();
  if (const Json* id = member(element, "id"); id && id->is_string())
    call.id = id->get<std::string>();
  call.arguments = call_arguments(member(*function, "arguments"));
  return call;
}

// Arguments come either as a JSON value or as a string holding JSON text; both end up as the
// value. A string that does not read becomes an empty object, so a bad one does not lose the call,
// and a value that is no string passes through whatever its type.
Json call_arguments(const Json* arguments) {
  if (!arguments) return Json::object();
  if (!arguments->is_string()) return *arguments;
  auto parsed = parse_client_json(arguments->get_ref<const std::string&>());
  return parsed ? std::move(*parsed) : Json::object();
}

// Writes the same tags and keys that parse_tool_call and parse_tool_reply read, so a past call
// looks to the model like the form it is told to use. Change the two sides together.
std::string render_tool_call(const ToolCall& call) {
  Json j;
  j["arguments"] = call.arguments;
  j["name"] = call.name;
  return "<tool_call>\n" + compact(j) + "\n</tool_call>";
}

std::string render_tool_calls(const std::vector<ToolCall>& calls) {
  std::string out;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (i) out += '\n';
    out += render_tool_call(calls[i]);
  }
  return out;
}

std::string wrap_tool_response(std::string_view text) {
  return "<tool_response>\n" + std::string(text) + "\n</tool_response>";
}

// ----- Asking -----

v1::ChatMessage chat_message(std::string role, std::string content) {
  v1::ChatMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// Puts the text before an existing system message instead of adding a second one: "A" with a line
// feed as joint before "B" gives "A", a line feed, "B". Only the first message is looked at, and
// an empty conversation gets a new one. Of two calls, the later one's text ends up in front.
void put_system_text(Conversation& conversation, std::string_view text, std::string_view joint) {
  if (!conversation.empty() && conversation.front().role == "system") {
    conversation.front().content =
        std::string(text) + std::string(joint) + conversation.front().content;
    return;
  }
  conversation.insert(conversation.begin(), chat_message("system", std::string(text)));
}

// Whatever messages the settings hold are replaced. Both inputs are copied, so a caller can build
// the next turn's question from the same settings.
v1::AskRequest build_ask_request(const Conversation& conversation, const v1::AskRequest& settings) {
  v1::AskRequest r = settings;
  r.messages = conversation;
  return r;
}

// Every question sent through here is counted under the HTTP request's usage ticket. A key already
// in the question wins; the caller's key only fills an empty one.
boost::asio::awaitable<CountedAnswer> ask_counted(AskPort& ask_port, v1::AskRequest question,
                                                  const Request& http_request) {
  if (question.api_key.empty() && http_request.caller.api_key)
    question.api_key = *http_request.caller.api_key;
  AskStream stream = co_await ask_port.ask(std::move(question));
  co_return count_answer(std::move(stream), http_request.usage);
}

// Reads the stream to its done step and returns the whole text with the final counts. An error in
// the middle, or an end without a done step, gives an error and drops the text gathered so far.
boost::asio::awaitable<Answer<CollectedAnswer>> collect_answer(AskPort& ask_port,
                                                               v1::AskRequest question,
                                                               const Request& http_request) {
  CountedAnswer answer = co_await ask_counted(ask_port, std::move(question), http_request);
  CollectedAnswer out;
  while (auto item = co_await answer.next()) {
    // The outer optional is the end of the stream and the inner value is a step or an error, so
    // the error has to be ruled out before piece or done is read.
    if (!*item) co_return std::unexpected(std::move(item->error()));
    if (const auto* piece = (*item)->piece()) out.text += *piece;
    if (const auto* done = (*item)->done()) {
      out.done = *done;
      co_return out;
    }
  }
  co_return std::unexpected(ApiError{std::string(kAnswerUnfinished), ApiErrorKind::internal});
}

}  // namespace tavrin::api
