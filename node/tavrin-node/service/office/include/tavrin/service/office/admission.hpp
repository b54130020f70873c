#pragma once
// Who may use the office API and the API on the local network: the address lists of the office
// API, of the local network and of a key's `from`; the office API's gate, which wants one of the
// cluster's live keys, used from an address the key allows and within the key's requests per
// minute; and the local network's gate, which wants its one key.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "tavrin/api/http.hpp"
#include "tavrin/consensus/state/agreed.hpp"

namespace tavrin::service::office {

// Whether `address` is one of the entries: a single address ("10.0.5.31") or a range in CIDR
// notation ("10.0.5.0/24"). An entry that reads as neither is skipped; an empty list lets nobody
// in. IPv4 and IPv6 never match each other; an IPv4-mapped IPv6 caller matches nothing.
bool address_allowed(std::span<const std::string> entries, const boost::asio::ip::address& address);
bool address_allowed(std::span<const std::string_view> entries,
                     const boost::asio::ip::address& address);

// A refusal of either API: {"error":{"message":…,"type":"authentication_error"}} as JSON.
api::Response json_error_response(unsigned status, std::string_view message);

inline constexpr std::string_view kNoKeyText =
    "the office API wants a key: Authorization: Bearer tv-…";
inline constexpr std::string_view kUnknownKeyText =
    "that key is not one of this cluster's, or it has ended";
inline constexpr std::string_view kWrongAddressText = "that key does not come from this address";
inline constexpr std::string_view kMinuteSpentText =
    "that key has made its requests for this minute";
inline constexpr std::string_view kLanKeyText = "this API wants its key";

// The office API's gate, made anew at every opening of the office listener.
class OfficeGate {
 public:
  // The replicated state now, as one copy that later changes leave alone.
  using ReadState = std::function<std::shared_ptr<const consensus::state::Agreed>()>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit OfficeGate(ReadState read_state, Clock clock = &std::chrono::steady_clock::now)
      : read_state_(std::move(read_state)), clock_(std::move(clock)) {}

  // The refusal for this request, or none when it may pass; a passing request is counted in its
  // key's minute, and its key is set as the request's `caller.api_key` (the request key scope).
  std::optional<api::Response> admit(api::Request& request);

 private:
  ReadState read_state_;
  Clock clock_;
  std::mutex minutes_lock_;
  // By the key's id: the instants of its admitted requests, oldest first.
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> minutes_;
};

// Wraps handlers with the office API's gate.
api::Layer office_key_check(std::shared_ptr<OfficeGate> gate);
// Wraps handlers with the local network's gate: the presented key must be `key` (compared in a
// time that does not depend on where it differs), else 401 kLanKeyText.
api::Layer lan_key_check(std::string key);
// The same two gates as checks of a request's head, so that a refused caller's body is not read.
api::HeadCheck office_key_head_check(std::shared_ptr<OfficeGate> gate);
api::HeadCheck lan_key_head_check(std::string key);

}  // namespace tavrin::service::office
