#pragma once
// The JSON form of the generated messages, as protobuf's JSON mapping gives it (what Connect's JSON
// codec and its clients speak): fields under their lowerCamelCase names (the proto names are read
// too), fields at their defaults left out, 64-bit integers as strings (numbers read too), bytes as
// standard base64 (the URL-safe alphabet read too), enumeration values by name (numbers read too),
// NaN and the infinities as "NaN", "Infinity" and "-Infinity", and null read as the default.
// Fields that the message does not have are passed over, so that an older member reads a newer
// client's message. These are the pieces that the generated write_json and merge_json call.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/common/json.hpp"

namespace tavrin::protocol {

// Why a JSON message did not read: the first fault, with the path of fields to it.
struct JsonFault {
  std::string path;  // "plan.stages[2].node"
  std::string cause;
  // "not the message's JSON form: at plan.stages[2].node: not a number", of kind Invalid
  tavrin::Error to_error() const;
};

void json_int64(json::Writer& w, std::int64_t v);
void json_uint64(json::Writer& w, std::uint64_t v);
void json_double(json::Writer& w, double v);
// A float in the shortest text that reads back as the same float ("0.1", not
// "0.10000000149011612").
void json_float(json::Writer& w, float v);
void json_bytes(json::Writer& w, const tavrin::Bytes& v);
// A map key: a text as it is, a number in decimal, a truth value as "true" or "false".
std::string json_key(const std::string& k);
std::string json_key(bool k);
template <class N>
  requires std::is_integral_v<N>
std::string json_key(N k) {
  return std::to_string(k);
}

// Each reads one value; false leaves `fault.cause` saying why.
bool json_read(const nlohmann::json& j, std::int32_t& out, JsonFault& fault);
bool json_read(const nlohmann::json& j, std::uint32_t& out, JsonFault& fault);
bool json_read(const nlohmann::json& j, std::int64_t& out, JsonFault& fault);
bool json_read(const nlohmann::json& j, std::uint64_t& out, JsonFault& fault);
bool json_read(const nlohmann::json& j, double& out, JsonFault& fault);
bool json_read(const nlohmann::json& j, float& out, JsonFault& fault);
bool json_read(const nlohmann::json& j, bool& out, JsonFault& fault);
bool json_read(const nlohmann::json& j, std::string& out, JsonFault& fault);
bool json_read(const nlohmann::json& j, tavrin::Bytes& out, JsonFault& fault);
// An enumeration value: its name by `by_name`, or its number.
template <class E>
bool json_read_enum(const nlohmann::json& j, E& out, std::optional<E> (*by_name)(std::string_view),
                    JsonFault& fault) {
  if (j.is_string()) {
    if (auto v = by_name(j.get_ref<const std::string&>())) {
      out = *v;
      return true;
    }
    fault.cause = "not a value of the enumeration";
    return false;
  }
  std::int32_t n = 0;
  if (!json_read(j, n, fault)) return false;
  out = static_cast<E>(n);
  return true;
}
// A map key read as the key's type.
bool json_read_key(const std::string& k, std::string& out, JsonFault& fault);
bool json_read_key(const std::string& k, bool& out, JsonFault& fault);
template <class N>
  requires std::is_integral_v<N>
bool json_read_key(const std::string& k, N& out, JsonFault& fault) {
  return json_read(nlohmann::json(k), out, fault);
}

// Adds a step to the fault's path, as the reading unwinds.
void json_fault_at(JsonFault& fault, std::string_view field);
void json_fault_at_index(JsonFault& fault, std::size_t index);

// A whole text as the JSON of one message of type M; a refusal of kind Invalid.
template <class M>
tavrin::Result<M> message_from_json(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::unexpected(tavrin::Error(ErrorKind::Invalid, "not JSON"));
  M m;
  JsonFault fault;
  if (!m.merge_json(j, fault, 0)) return std::unexpected(fault.to_error());
  return m;
}

template <class M>
std::string message_to_json(const M& m) {
  json::Writer w;
  m.write_json(w);
  return w.take();
}

}  // namespace tavrin::protocol
