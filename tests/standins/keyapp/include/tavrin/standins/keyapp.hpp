#pragma once
// The administrators' key app for tests: it keeps a fresh Ed25519 key pair, enrols its public key
// with the node on its own computer and signs the approval texts that the node's key routes give
// it, over plain HTTP on loopback with the key app's header.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tavrin/test_support/plain_http.hpp"

namespace tavrin::standins {

using test_support::HttpReply;

class KeyAppStandin {
 public:
  // `api`: the node's control API, "127.0.0.1:port".
  explicit KeyAppStandin(std::string api);

  // The public key as 64 lower-case hexadecimal digits.
  std::string public_key() const;

  HttpReply state() const;
  HttpReply enroll(std::string_view name) const;
  HttpReply ask(const nlohmann::json& body) const;
  HttpReply refuse(std::string_view id) const;
  // Signs a waiting item's approval text ("sign") and posts it with the item's id and "untilMs".
  HttpReply approve(const nlohmann::json& item) const;
  // The same for the approval text of the item's change with another time limit: the text ends in
  // "," and the limit and "]", which the key app may write itself.
  HttpReply approve_until(const nlohmann::json& item, std::int64_t until_ms) const;

  // Any route of the node, with the key app's header and these others.
  HttpReply call(std::string_view method, std::string_view target, std::string_view body,
                 std::vector<std::pair<std::string, std::string>> headers = {
                     {"x-tavrin-key", "1"}}) const;

  // The standard base64 of the signature of `text`.
  std::string sign(std::string_view text) const;

 private:
  std::string api_;
  std::array<std::uint8_t, 32> public_{};
  std::array<std::uint8_t, 64> secret_{};
};

}  // namespace tavrin::standins
