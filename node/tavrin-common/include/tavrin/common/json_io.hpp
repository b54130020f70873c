#pragma once
// Generic reading and writing of plain values, lists, sets, maps, optionals and shared values on
// top of json::Reader and json::Writer. A record type takes part by defining, in its own namespace
// (or in that of its alternatives, for a std::variant),
//   void write_json(json::Writer&, const T&);
//   Result<void> read_json(json::Reader&, T&);
// usually from a table (json_record.hpp). Maps with integer keys write their keys as decimal text;
// sets and maps read a repeated element once, a repeated map key keeping the later value. An
// absent optional or shared value is null.
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tavrin/common/json.hpp"

namespace tavrin::json {

template <class T>
[[nodiscard]] Result<void> assign(Result<T>&& v, T& dst) {
  if (!v) return std::unexpected(std::move(v.error()));
  dst = std::move(*v);
  return {};
}

inline void write_json(Writer& w, const std::string& v) { w.string(v); }
inline void write_json(Writer& w, bool v) { w.boolean(v); }
inline void write_json(Writer& w, std::uint64_t v) { w.u64(v); }
inline void write_json(Writer& w, std::uint32_t v) { w.u64(v); }
inline void write_json(Writer& w, std::uint16_t v) { w.u64(v); }
inline void write_json(Writer& w, std::uint8_t v) { w.u64(v); }
inline void write_json(Writer& w, std::int64_t v) { w.i64(v); }
inline void write_json(Writer& w, double v) { w.f64(v); }
// Only the generic value itself: nlohmann's values convert from too much to be offered more.
template <std::same_as<nlohmann::ordered_json> J>
void write_json(Writer& w, const J& v) {
  w.value(v);
}

[[nodiscard]] inline Result<void> read_json(Reader& r, std::string& v) {
  return assign(r.string(), v);
}
[[nodiscard]] inline Result<void> read_json(Reader& r, bool& v) { return assign(r.boolean(), v); }
[[nodiscard]] inline Result<void> read_json(Reader& r, std::uint64_t& v) {
  return assign(r.u64(), v);
}
[[nodiscard]] inline Result<void> read_json(Reader& r, std::uint32_t& v) {
  return assign(r.u32(), v);
}
[[nodiscard]] inline Result<void> read_json(Reader& r, std::uint16_t& v) {
  return assign(r.u16(), v);
}
[[nodiscard]] inline Result<void> read_json(Reader& r, std::uint8_t& v) {
  return assign(r.u8(), v);
}
[[nodiscard]] inline Result<void> read_json(Reader& r, std::int64_t& v) {
  return assign(r.i64(), v);
}
[[nodiscard]] inline Result<void> read_json(Reader& r, double& v) { return assign(r.f64(), v); }
template <std::same_as<nlohmann::ordered_json> J>
[[nodiscard]] Result<void> read_json(Reader& r, J& v) {
  return assign(r.any(), v);
}

// A value of any shape kept as its compact JSON text (objects keep their key order, a repeated
// key its later value), and such a text written as it stands.
[[nodiscard]] inline Result<void> read_compact(Reader& r, std::string& text) {
  auto v = r.any();
  if (!v) return std::unexpected(std::move(v.error()));
  Writer w;
  w.value(*v);
  text = w.take();
  return {};
}
inline void write_raw(Writer& w, const std::string& text) { w.raw_value(text); }

namespace keys {
inline std::string text(const std::string& k) { return k; }
inline std::string text(std::uint64_t k) { return std::to_string(k); }
inline std::string text(std::uint32_t k) { return std::to_string(k); }
inline std::string text(std::int64_t k) { return std::to_string(k); }
[[nodiscard]] inline Result<void> parse(const Reader&, std::string&& s, std::string& k) {
  return k = std::move(s), Result<void>{};
}
[[nodiscard]] inline Result<void> parse(const Reader& r, std::string&& s, std::uint64_t& k) {
  return assign(r.key_u64(s), k);
}
[[nodiscard]] inline Result<void> parse(const Reader& r, std::string&& s, std::uint32_t& k) {
  return assign(r.key_u32(s), k);
}
[[nodiscard]] inline Result<void> parse(const Reader& r, std::string&& s, std::int64_t& k) {
  return assign(r.key_i64(s), k);
}
}  // namespace keys

template <class T>
void write_json(Writer& w, const std::vector<T>& v);
template <class T>
void write_json(Writer& w, const std::set<T>& v);
template <class K, class V>
void write_json(Writer& w, const std::map<K, V>& v);
template <class T>
void write_json(Writer& w, const std::optional<T>& v);
template <class T>
void write_json(Writer& w, const std::shared_ptr<const T>& v);
template <class T>
[[nodiscard]] Result<void> read_json(Reader& r, std::vector<T>& v);
template <class T>
[[nodiscard]] Result<void> read_json(Reader& r, std::set<T>& v);
template <class K, class V>
[[nodiscard]] Result<void> read_json(Reader& r, std::map<K, V>& v);
template <class T>
[[nodiscard]] Result<void> read_json(Reader& r, std::optional<T>& v);
template <class T>
[[nodiscard]] Result<void> read_json(Reader& r, std::shared_ptr<const T>& v);

template <class T>
void write_json(Writer& w, const std::vector<T>& v) {
  w.begin_array();
  for (auto& e : v) write_json(w, e);
  w.end_array();
}
template <class T>
void write_json(Writer& w, const std::set<T>& v) {
  w.begin_array();
  for (auto& e : v) write_json(w, e);
  w.end_array();
}
template <class K, class V>
void write_json(Writer& w, const std::map<K, V>& v) {
  w.begin_object();
  for (auto& [k, e] : v) {
    w.key(keys::text(k));
    write_json(w, e);
  }
  w.end_object();
}
template <class T>
void write_json(Writer& w, const std::optional<T>& v) {
  if (v)
    write_json(w, *v);
  else
    w.null();
}
template <class T>
void write_json(Writer& w, const std::shared_ptr<const T>& v) {
  if (v)
    write_json(w, *v);
  else
    w.null();
}

template <class T>
[[nodiscard]] Result<void> read_json(Reader& r, std::vector<T>& v) {
  v.clear();
  return read_seq(r, [&]() -> Result<void> {
    T e{};
    if (auto ok = read_json(r, e); !ok) return ok;
    v.push_back(std::move(e));
    return {};
  });
}
template <class T>
[[nodiscard]] Result<void> read_json(Reader& r, std::set<T>& v) {
  v.clear();
  return read_seq(r, [&]() -> Result<void> {
    T e{};
    if (auto ok = read_json(r, e); !ok) return ok;
    v.insert(std::move(e));
    return {};
  });
}
template <class K, class V>
[[nodiscard]] Result<void> read_json(Reader& r, std::map<K, V>& v) {
  v.clear();
  return read_map(r, [&](std::string&& key) -> Result<void> {
    K k{};
    if (auto ok = keys::parse(r, std::move(key), k); !ok) return ok;
    V e{};
    if (auto ok = read_json(r, e); !ok) return ok;
    v.insert_or_assign(std::move(k), std::move(e));
    return {};
  });
}
template <class T>
[[nodiscard]] Result<void> read_json(Reader& r, std::optional<T>& v) {
  if (r.at_null()) {
    r.advance();
    v.reset();
    return {};
  }
  T e{};
  if (auto ok = read_json(r, e); !ok) return ok;
  v = std::move(e);
  return {};
}
template <class T>
[[nodiscard]] Result<void> read_json(Reader& r, std::shared_ptr<const T>& v) {
  if (r.at_null()) {
    r.advance();
    v.reset();
    return {};
  }
  T e{};
  if (auto ok = read_json(r, e); !ok) return ok;
  v = std::make_shared<const T>(std::move(e));
  return {};
}

// The whole value as compact JSON text.
template <class T>
std::string to_json(const T& v) {
  Writer w;
  write_json(w, v);
  return w.take();
}

// One whole document: the value and nothing but white space after it.
template <class T>
[[nodiscard]] Result<T> from_json(std::string_view text) {
  return read_document(text, [](Reader& r) -> Result<T> {
    T v{};
    if (auto ok = read_json(r, v); !ok) return std::unexpected(ok.error());
    return v;
  });
}

}  // namespace tavrin::json
