// JSON mode: reading the ask, the instruction, checking an answer with a small schema checker, and
// the two attempts.
#include "tavrin/api/dialects/json_mode.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tavrin/common/trim.hpp"

namespace tavrin::api {
namespace {

constexpr std::string_view kObjectInstruction =
    "Answer with one JSON object and nothing else: no words before or after it, no code fence.";
constexpr std::string_view kSchemaInstruction =
    "Answer with JSON that fits this JSON Schema, and nothing else: no words before or after it, "
    "no code fence.\n";
constexpr std::string_view kNotJson = "the answer is not JSON";
constexpr std::string_view kNotObject = "the answer is not a JSON object";
constexpr int kAttempts = 2;

// The end (one past) of the JSON array or object that starts at `start`, found by matching its
// brackets outside strings; none when the text ends first. Whether it is JSON is the parser's to
// say.
std::optional<std::size_t> bracketed_end(std::string_view text, std::size_t start) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::nullopt;
}

// Equality of stored JSON values, where a number read as a whole number and one read with a
// fraction or exponent differ (1 is not 1.0). Walks with its own stack.
bool same_value(const Json& a, const Json& b) {
  std::vector<std::pair<const Json*, const Json*>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (x->is_number_float() != y->is_number_float()) return false;
    if (x->is_array()) {
      if (!y->is_array() || x->size() != y->size()) return false;
      for (std::size_t i = 0; i < x->size(); ++i) pending.emplace_back(&(*x)[i], &(*y)[i]);
    } else if (x->is_object()) {
      if (!y->is_object() || x->size() != y->size()) return false;
      for (auto i = x->begin(), j = y->begin(); i != x->end(); ++i, ++j) {
        if (i.key() != j.key()) return false;
        pending.emplace_back(&*i, &*j);
      }
    } else if (*x != *y) {
      return false;
    }
  }
  return true;
}

enum class Walk { done, members, items };

// The checks of one value against one schema that come before its members or elements: the
// allowed values, the types and the required members. Says how the walk goes on, or the failure;
// `shown` names the value, and is only asked for a failure.
template <class Shown>
std::variant<Walk, std::string> check_value(const Json& value, const Json& schema,
                                            const Shown& shown) {
  if (const Json* allowed = member(schema, "enum"); allowed && allowed->is_array()) {
    bool found = false;
    for (const auto& candidate : *allowed) {
      if (same_value(value, candidate)) {
        found = true;
        break;
      }
    }
    if (!found) return shown() + " is not one of " + compact(*allowed);
  }

  Walk by_kind = value.is_object() ? Walk::members : value.is_array() ? Walk::items : Walk::done;
  std::vector<std::string> names;
  if (const Json* type = member(schema, "type")) {
    if (type->is_string()) {
      names.push_back(type->get<std::string>());
    } else if (type->is_array()) {
      for (const auto& name : *type)
        if (name.is_string()) names.push_back(name.get<std::string>());
    }
  }
  if (!names.empty()) {
    std::optional<Walk> matched;
    for (const auto& name : names) {
      if (name == "null" || name == "boolean" || name == "string" || name == "number" ||
          name == "integer") {
        const bool fits = name == "null"      ? value.is_null()
                          : name == "boolean" ? value.is_boolean()
                          : name == "string"  ? value.is_string()
                          : name == "number"  ? value.is_number()
                                              : value.is_number_integer();
        if (fits) return Walk::done;
      } else if (name == "array") {
        if (value.is_array()) {
          matched = Walk::items;
          break;
        }
      } else if (name == "object") {
        if (value.is_object()) {
          matched = Walk::members;
          break;
        }
      } else {
        // A type this checker does not know passes; the value's own kind decides the rest.
        matched = by_kind;
        break;
      }
    }
    if (!matched) {
      std::string joined;
      for (const auto& name : names) joined += (joined.empty() ? "" : " or ") + name;
      return shown() + " is not " + joined;
    }
    by_kind = *matched;
  }

  if (by_kind == Walk::members) {
    if (const Json* required = member(schema, "required"); required && required->is_array()) {
      for (const auto& key : *required) {
        if (key.is_string() && !value.contains(key.get_ref<const std::string&>()))
          return shown() + " has no " + key.get<std::string>();
      }
    }
  }
  return by_kind;
}

// One object or array whose members or elements are being checked.
struct Frame {
  const Json* value;
  const Json* schema;
  Walk walk;
  Json::const_iterator member;  // members: the one being checked
  std::size_t index = 0;        // items: the one being checked
  bool started = false;
};

std::string shown_path(const std::string& path) { return path.empty() ? "the answer" : path; }

// The path of the place the walk stands at: the first path, then each open frame's member or
// element.
std::string path_of(const std::string& root, const std::vector<Frame>& frames) {
  std::string path = root;
  for (const auto& f : frames) {
    if (f.walk == Walk::members) {
      if (!path.empty()) path += '.';
      path += f.member.key();
    } else {
      path += fmt::format("[{}]", f.index);
    }
  }
  return path;
}

}  // namespace

JsonAsk read_response_format(const Json& body) {
  const Json* format = member(body, "response_format");
  if (!format || format->is_null()) return {};
  const Json* type = member(*format, "type");
  if (type && type->is_string()) {
    const auto& kind = type->get_ref<const std::string&>();
    if (kind == "json_object") return {JsonAsk::Kind::object, {}, {}};
    if (kind == "text") return {};
    if (kind == "json_schema") {
      if (const Json* schema = at_pointer(*format, "/json_schema/schema"))
        return {JsonAsk::Kind::schema, *schema, {}};
      return {JsonAsk::Kind::invalid, {}, "json_schema needs its schema"};
    }
  }
  return {JsonAsk::Kind::invalid, {}, "response_format is text, json_object or json_schema"};
}

JsonAsk read_format(const Json& body) {
  const Json* format = member(body, "format");
  if (format && format->is_string() && format->get_ref<const std::string&>() == "json")
    return {JsonAsk::Kind::object, {}, {}};
  if (format && format->is_object()) return {JsonAsk::Kind::schema, *format, {}};
  return {};
}

std::string json_instruction(const JsonAsk& ask) {
  if (ask.kind == JsonAsk::Kind::schema)
    return std::string(kSchemaInstruction) + compact(ask.schema);
  return std::string(kObjectInstruction);
}

std::variant<Json, std::string> check_json_answer(std::string_view answer, const JsonAsk& ask) {
  const std::string_view text = trim_unicode(answer);
  auto value = parse_client_json(text);
  if (!value) {
    // Words around the value: only the first bracket is tried.
    const std::size_t start = text.find_first_of("[{");
    if (start == std::string_view::npos) return std::string(kNotJson);
    const auto end = bracketed_end(text, start);
    if (end) value = parse_client_json(text.substr(start, *end - start));
    if (!value) return std::string(kNotJson);
  }
  if (ask.kind == JsonAsk::Kind::schema) {
    if (auto error = validate_json(*value, ask.schema, "")) return std::move(*error);
  } else if (!value->is_object()) {
    return std::string(kNotObject);
  }
  return std::move(*value);
}

std::optional<std::string> validate_json(const Json& value, const Json& schema,
                                         const std::string& path) {
  // Depth first, in order, with an explicit stack: neither a deep value nor a deep schema can
  // exhaust the call stack, and paths are only written out for a failure.
  std::vector<Frame> frames;
  const auto enter = [&](const Json& v, const Json& s) -> std::optional<std::string> {
    auto walk = check_value(v, s, [&] { return shown_path(path_of(path, frames)); });
    if (auto* error = std::get_if<std::string>(&walk)) return std::move(*error);
    const Walk next = std::get<Walk>(walk);
    if (next != Walk::done) frames.push_back(Frame{&v, &s, next, v.cbegin(), 0, false});
    return std::nullopt;
  };
  if (auto error = enter(value, schema)) return error;
  while (!frames.empty()) {
    Frame& f = frames.back();
    if (f.walk == Walk::members) {
      if (f.started) ++f.member;
      f.started = true;
      if (f.member == f.value->cend()) {
        frames.pop_back();
        continue;
      }
      const Json* properties = member(*f.schema, "properties");
      const Json* sub =
          properties && properties->is_object() ? member(*properties, f.member.key()) : nullptr;
      if (sub) {
        if (auto error = enter(*f.member, *sub)) return error;
      } else if (const Json* extra = member(*f.schema, "additionalProperties");
                 extra && extra->is_boolean() && !extra->get<bool>()) {
        return shown_path(path_of(path, frames)) + " is not asked for";
      }
    } else {
      if (f.started) ++f.index;
      f.started = true;
      const Json* items = member(*f.schema, "items");
      if (!items || f.index >= f.value->size()) {
        frames.pop_back();
        continue;
      }
      if (auto error = enter((*f.value)[f.index], *items)) return error;
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<Answer<JsonAnswer>> answer_with_json(AskPort& ask_port,
                                                            Conversation conversation,
                                                            v1::AskRequest settings, JsonAsk ask,
                                                            const Request& http_request) {
  if (ask.kind == JsonAsk::Kind::invalid)
    co_return std::unexpected(ApiError{ask.error, ApiErrorKind::invalid_argument});
  JsonAnswer out;
  const bool checked = ask.kind != JsonAsk::Kind::text;
  if (checked) put_system_text(conversation, json_instruction(ask), "\n\n");
  std::string failure;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    v1::AskRequest question = build_ask_request(conversation, settings);
    auto answer = co_await collect_answer(ask_port, std::move(question), http_request);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    out.prompt_tokens = add_tokens(out.prompt_tokens, answer->done.prompt_tokens);
    out.generated_tokens = add_tokens(out.generated_tokens, answer->done.generated_tokens);
    out.last = answer->done;
    if (!checked) {
      out.text = std::move(answer->text);
      co_return out;
    }
    auto check = check_json_answer(answer->text, ask);
    if (auto* value = std::get_if<Json>(&check)) {
      out.text = compact(*value);
      co_return out;
    }
    failure = std::move(std::get<std::string>(check));
    conversation.push_back(chat_message("assistant", std::move(answer->text)));
    conversation.push_back(chat_message(
        "user", "That does not hold: " + failure + ". Answer again with the JSON alone."));
  }
  co_return std::unexpected(ApiError{"the model did not give the JSON asked for, twice (" +
                                         failure + "); try a larger model or a simpler schema",
                                     ApiErrorKind::failed_precondition});
}

}  // namespace tavrin::api
