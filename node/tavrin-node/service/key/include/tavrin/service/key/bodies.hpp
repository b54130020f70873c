#pragma once
// The bodies that the key app posts to its routes, read as strict JSON records: an object by key
// or an array of the values in order.
#include <cstdint>
#include <string>
#include <string_view>

#include "tavrin/common/error.hpp"
#include "tavrin/common/json.hpp"

namespace tavrin::service::key {

// POST "/key/v1/enroll": an approval key (Ed25519 public key in hexadecimal) and its shown name.
struct Enroll {
  std::string key;
  std::string name;
  friend bool operator==(const Enroll&, const Enroll&) = default;
};

// POST "/key/v1/ask": "remove" a key, or set the approval "methods".
struct Ask {
  std::string what;
  std::string key;
  bool system_lock = false;
  bool phone = false;
  std::uint64_t tokens_a_day = 0;
  friend bool operator==(const Ask&, const Ask&) = default;
};

// POST "/key/v1/approve": a waiting change's id, the key that signed its approval text, the time
// the approval holds until, and the signature in standard base64.
struct Approve {
  std::string id;
  std::string key;
  std::int64_t until_ms = 0;
  std::string signature;
  friend bool operator==(const Approve&, const Approve&) = default;
};

// POST "/key/v1/refuse": a waiting change's id.
struct ById {
  std::string id;
  friend bool operator==(const ById&, const ById&) = default;
};

void write_json(json::Writer& w, const Enroll& v);
[[nodiscard]] Result<void> read_json(json::Reader& r, Enroll& v);
void write_json(json::Writer& w, const Ask& v);
[[nodiscard]] Result<void> read_json(json::Reader& r, Ask& v);
void write_json(json::Writer& w, const Approve& v);
[[nodiscard]] Result<void> read_json(json::Reader& r, Approve& v);
void write_json(json::Writer& w, const ById& v);
[[nodiscard]] Result<void> read_json(json::Reader& r, ById& v);

}  // namespace tavrin::service::key
