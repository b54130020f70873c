// The key app stand-in.
#include "tavrin/standins/keyapp.hpp"

#include <sodium.h>

#include <stdexcept>

#include "tavrin/common/encoding.hpp"

namespace tavrin::standins {

KeyAppStandin::KeyAppStandin(std::string api) : api_(std::move(api)) {
  // Must come before the key pair is made. It returns a negative number only on failure and 1 when
  // the library is already running, so several key apps can live in one process.
  if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
  crypto_sign_keypair(public_.data(), secret_.data());
}

std::string KeyAppStandin::public_key() const { return to_hex(public_); }

// A caller that passes its own headers replaces the default list, so the "x-tavrin-key" header is
// then sent only if that list holds it. The content type is added just for a body that isn't
// empty.
HttpReply KeyAppStandin::call(std::string_view method, std::string_view target,
                              std::string_view body,
                              std::vector<std::pair<std::string, std::string>> headers) const {
  if (!body.empty()) headers.emplace_back("content-type", "application/json");
  return test_support::http_call(api_, method, target, headers, body);
}

HttpReply KeyAppStandin::state() const { return call("GET", "/key/v1/state", {}); }

HttpReply KeyAppStandin::enroll(std::string_view name) const {
  return call("POST", "/key/v1/enroll",
              nlohmann::json{{"key", public_key()}, {"name", name}}.dump());
}

HttpReply KeyAppStandin::ask(const nlohmann::json& body) const {
  return call("POST", "/key/v1/ask", body.dump());
}

HttpReply KeyAppStandin::refuse(std::string_view id) const {
  return call("POST", "/key/v1/refuse", nlohmann::json{{"id", id}}.dump());
}

std::string KeyAppStandin::sign(std::string_view text) const {
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  // The signature is detached, 64 bytes without the text, so the receiver needs the very same text
  // to check it.
  crypto_sign_detached(signature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       secret_.data());
  return to_base64(signature);
}

HttpReply KeyAppStandin::approve(const nlohmann::json& item) const {
  // Signs the decoded bytes, not their base64 form. A missing "sign", "id" or "untilMs" makes at()
  // throw before anything is sent.
  auto text = from_base64(item.at("sign").get<std::string>());
  if (!text) throw std::runtime_error("the item's approval text is not base64");
  const nlohmann::json body{{"id", item.at("id")},
                            {"key", public_key()},
                            {"untilMs", item.at("untilMs")},
                            {"signature", sign(std::string(text->begin(), text->end()))}};
  return call("POST", "/key/v1/approve", body.dump());
}

HttpReply KeyAppStandin::approve_until(const nlohmann::json& item, std::int64_t until_ms) const {
  auto bytes = from_base64(item.at("sign").get<std::string>());
  if (!bytes) throw std::runtime_error("the item's approval text is not base64");
  std::string text(bytes->begin(), bytes->end());
  const auto comma = text.rfind(',');
  if (comma == std::string::npos) throw std::runtime_error("the approval text holds no time limit");
  // Cuts after the last comma, so earlier ones stay: a text of ["a","b",5] with a limit of 9
  // becomes ["a","b",9].
  text = text.substr(0, comma + 1) + std::to_string(until_ms) + "]";
  // The posted limit is the same number that was written into the signed text, not the item's own.
  const nlohmann::json body{{"id", item.at("id")},
                            {"key", public_key()},
                            {"untilMs", until_ms},
                            {"signature", sign(text)}};
  return call("POST", "/key/v1/approve", body.dump());
}

}  // namespace tavrin::standins
