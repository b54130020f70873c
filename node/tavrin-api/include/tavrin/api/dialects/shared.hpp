#pragma once
// What the model-serving dialects (the OpenAI, Anthropic and Ollama styles) share: reading client
// bodies, the serving documents of the node (model styles, model names, feature switches), the
// model that the cluster runs and the check of a requested model name, the conversation that goes
// into an `AskRequest`, and asking with the answer counted in the usage accounts.
//
// JSON that the dialects write is `Json` (nlohmann's sorted-key value): its objects hold their
// members in ascending byte order of the keys, and `compact` writes it without blanks.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tavrin/api/ask_port.hpp"
#include "tavrin/api/blocking.hpp"
#include "tavrin/api/dialects/usage.hpp"
#include "tavrin/api/error.hpp"
#include "tavrin/api/http.hpp"
#include "tavrin/api/model_names_port.hpp"
#include "tavrin/v1/ask.hpp"

namespace tavrin::api {

using Json = nlohmann::json;

// The deepest nesting of a client's JSON that the dialects read; deeper bodies are not JSON to
// them.
inline constexpr int kClientJsonDepth = 128;
// The most values an array or object of a client's JSON holds. More messages than this do not fit
// the context of any model the node runs (each message takes some tokens of its chat template
// besides its text), nor do more texts to embed or more tokens of a prompt.
inline constexpr std::size_t kClientJsonItems = 65'536;

// A client's JSON text read whole (white space around it allowed), nesting at most
// kClientJsonDepth levels and with at most kClientJsonItems values in each array and object;
// none when it is not one such value. Takes time in proportion to the text's length and never
// recurses on the input.
std::optional<Json> parse_client_json(std::string_view text);
// A request's body read as parse_client_json reads it, or the refusal's text: that it is not JSON,
// or which of the bounds it passes.
std::expected<Json, std::string> read_client_body(std::string_view body);
// The value as compact text; text that is not UTF-8 has its bad bytes replaced.
std::string compact(const Json& value);
// The member `key` of an object, or null when the value is no object or lacks it.
const Json* member(const Json& value, std::string_view key);
// The value at a JSON pointer ("/function/name"), or null; never throws.
const Json* at_pointer(const Json& value, std::string_view pointer);

// What every dialect handler holds: the questions, the serving documents and the model that runs,
// and where the documents are read.
struct ApiState {
  std::shared_ptr<AskPort> ask;
  std::shared_ptr<ModelNamesPort> names;
  BlockingRunner blocking;
};

// ----- The node's serving documents, read through the model-names port for each request -----
// Each is read on the state's blocking runner (they are files of the data folder).

// A model's serving style, applied to every question for it.
struct Style {
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::vector<std::string> stop;
  std::string instruction;
};
boost::asio::awaitable<Style> model_style_of(const ApiState& state, std::string model);

// Further names for models and what a name that is neither running nor listed gets.
enum class UnknownName { main, refuse };
struct Name {
  std::string name;
  std::string model;
};
struct ModelNames {
  std::vector<Name> names;
  UnknownName unknown = UnknownName::main;
};
boost::asio::awaitable<ModelNames> model_names_of(const ApiState& state);

// The owner's switches of the model-serving routes and the largest request body in MB (1 to 64).
struct ApiFeatures {
  std::uint32_t request_mb = 8;
  bool stream = true;
  bool tools = true;
  bool json = true;
  bool embeddings = true;
};
boost::asio::awaitable<ApiFeatures> api_features_of(const ModelNamesPort& names,
                                                    const BlockingRunner& blocking);

// Applies a style to a question: a given temperature stays, else the style's; max_tokens is capped
// by the style's (0, no limit, takes it); the style's stop texts are added once; the instruction,
// trimmed, when not blank and the question has messages, goes before the first message's content
// with "\n\n" when that message is the system's, else into a new first system message.
void apply_model_style(const Style& style, v1::AskRequest& request, bool temperature_given);

// An error answer of kind unavailable (503: no room now, a head that went away) tells the client
// when to try again: "retry-after" of one second. Other kinds are left as they are.
Response with_retry_hint(Response response, ApiErrorKind kind);

// ----- The running model and requested names -----

// The model that the cluster runs (`ModelNamesPort::running_model`).
boost::asio::awaitable<std::optional<RunningModel>> running_model(const ApiState& state);
// The same, its name alone.
boost::asio::awaitable<std::optional<std::string>> running_model_name(const ApiState& state);
inline constexpr std::string_view kNoModelRuns = "no model runs in the cluster";

// Every message takes at least one token of the context (its chat template's marks, besides its
// text), so a conversation of more messages than the running model's context holds tokens cannot
// be asked: the refusal's sentence, or none when it may fit or the context is not known. The
// fixed bound of kClientJsonItems applies before the model is known; this one once it is.
std::optional<std::string> too_many_messages(std::size_t messages, std::uint32_t context);

// A name as names compare: white space removed at both ends, lower-cased.
std::string fold_name(std::string_view name);

struct ModelCheck {
  enum class Outcome { serve, not_running, no_such_model };
  Outcome outcome = Outcome::serve;
  // not_running: the entry's name and model as stored; no_such_model: the trimmed requested name.
  std::string name;
  std::string model;
};
ModelCheck check_model_name(std::string_view requested, const ModelNames& names,
                            std::string_view running);
// The refusal of a check that does not serve: not_running is `unavailable`, no_such_model
// `not_found`, each with its sentence.
ApiError model_check_error(const ModelCheck& check);

// The running model's name first, then the listed names that stand for it, each name once.
std::vector<std::string> names_for_model(std::string_view running, const ModelNames& names);
// {"created":0,"id":name,"object":"model","owned_by":"tavrin"}
Json openai_model_entry(std::string_view name);
// {"details":{"format":"gguf"},"digest":"","model":name,"modified_at":now,"name":name,"size":0}
Json ollama_model_entry(std::string_view name);
// "YYYY-MM-DDTHH:MM:SSZ" of the current UTC time.
std::string utc_time_text();

// The "text" strings of a content array's elements, in order.
std::vector<std::string> content_texts(const Json& parts);
// One {"file","page","text"} per knowledge hit, each member null where the hit lacks it.
Json sources_json(const std::vector<Json>& hits);

// ----- Reading requests -----

// A non-empty string gives itself; an array its non-empty string elements; anything else nothing.
std::vector<std::string> read_stop_words(const Json* value);
// A message's "content": absent or null gives "", a string itself, an array the "text" strings of
// its {"type":"text"} elements joined with nothing; none for anything else.
std::optional<std::string> message_content_text(const Json* content);
inline constexpr std::string_view kContentNotText = "a message's content is not text";

// One function call the model made, or that a client sends back.
struct ToolCall {
  std::string id;
  std::string name;
  Json arguments;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};
// A call's arguments as written: a string is read as JSON ({} when it is not JSON), absent gives
// {}, any other value is kept.
Json call_arguments(const Json* arguments);
// One element of an assistant message's "tool_calls": none when it has no "function" with a string
// "name"; a string "arguments" is parsed (not JSON: {}), absent gives {}, other values are kept.
std::optional<ToolCall> read_tool_call(const Json& element);
// "<tool_call>\n" + {"arguments":...,"name":...} + "\n</tool_call>"
std::string render_tool_call(const ToolCall& call);
// The calls' blocks joined by "\n".
std::string render_tool_calls(const std::vector<ToolCall>& calls);
// "<tool_response>\n" + text + "\n</tool_response>"
std::string wrap_tool_response(std::string_view text);

// ----- Asking -----

using Conversation = std::vector<v1::ChatMessage>;
v1::ChatMessage chat_message(std::string role, std::string content);
// Puts `text` first in the system text: before the first message's content joined by `joint`
// when that message is the system's, else as a new first system message.
void put_system_text(Conversation& conversation, std::string_view text, std::string_view joint);

// The settings' question with the conversation as its messages.
v1::AskRequest build_ask_request(const Conversation& conversation, const v1::AskRequest& settings);

// Asks the cluster for the HTTP request being served: an empty api_key takes the key the caller
// presented; the answer is counted for the request (when the usage counting saw it).
boost::asio::awaitable<CountedAnswer> ask_counted(AskPort& ask_port, v1::AskRequest question,
                                                  const Request& http_request);

inline constexpr std::string_view kAnswerUnfinished = "the answer ended before it was done";

// A whole answer: the joined pieces and its final step.
struct CollectedAnswer {
  std::string text;
  v1::AskDone done;
};
// Asks and reads the answer to its end. An error of the ask comes back unchanged; an answer that
// ends before its final step is `internal` kAnswerUnfinished.
boost::asio::awaitable<Answer<CollectedAnswer>> collect_answer(AskPort& ask_port,
                                                               v1::AskRequest question,
                                                               const Request& http_request);

// Token counts summed over several answers stop at the largest count instead of wrapping.
inline std::uint32_t add_tokens(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(sum);
}

}  // namespace tavrin::api
