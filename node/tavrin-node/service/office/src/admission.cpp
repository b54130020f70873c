// The gates of the office API and of the API on the local network, and the address lists they read.
#include "tavrin/service/office/admission.hpp"

#include <algorithm>

#include <boost/asio/awaitable.hpp>

#include "tavrin/api/address_ranges.hpp"
#include "tavrin/api/guard.hpp"
#include "tavrin/common/constant_time.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/service/ask/admission.hpp"

namespace tavrin::service::office {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

// Whether one entry names the address. The shared matcher reads an IPv4-mapped IPv6 caller as its
// IPv4 address; here the families never meet, so such a caller matches nothing (the office
// listeners take IPv4 connections only, where none arrives).
bool entry_matches(std::string_view entry, const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) return false;
  return api::address_in_range(entry, address);
}

template <class Entry>
bool any_entry(std::span<const Entry> entries, const ip::address& address) {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const Entry& e) { return entry_matches(e, address); });
}

}  // namespace

bool address_allowed(std::span<const std::string> entries, const ip::address& address) {
  return any_entry(entries, address);
}
bool address_allowed(std::span<const std::string_view> entries, const ip::address& address) {
  return any_entry(entries, address);
}

api::Response json_error_response(unsigned status, std::string_view message) {
  return api::guard_refusal(status, message, "authentication_error");
}

std::optional<api::Response> OfficeGate::admit(api::Request& request) {
  // 1-2. The caller's address, and its key.
  const ip::address address = request.peer.address();
  std::optional<std::string> key = api::presented_key(request);
  if (!key) return json_error_response(401, kNoKeyText);
  // 3. The key among the cluster's live keys, copied out of the state.
  const auto state = read_state_();
  const std::optional<ask::FoundKey> found =
      state ? ask::find_api_key(*state, *key, now_unix_ms()) : std::optional<ask::FoundKey>();
  if (!found) return json_error_response(401, kUnknownKeyText);
  // 4. The key's own addresses.
  if (!found->key.from.empty() &&
      !address_allowed(std::span<const std::string>(found->key.from), address))
    return json_error_response(403, kWrongAddressText);
  // 5. Its requests in the last minute; a refused request is not counted.
  if (found->key.per_minute > 0) {
    const auto now = clock_();
    std::lock_guard guard(minutes_lock_);
    auto& instants = minutes_[found->id];
    while (!instants.empty() && now - instants.front() >= std::chrono::seconds(60))
      instants.pop_front();
    if (instants.size() >= found->key.per_minute) return json_error_response(429, kMinuteSpentText);
    instants.push_back(now);
  }
  // 6. The rest of the route runs with the key.
  request.caller.api_key = std::move(*key);
  return std::nullopt;
}

api::Layer office_key_check(std::shared_ptr<OfficeGate> gate) {
  return [gate](api::Handler next) -> api::Handler {
    return [gate, next = std::move(next)](api::Request request) -> asio::awaitable<api::Response> {
      if (auto refusal = gate->admit(request)) co_return std::move(*refusal);
      auto answer = next(std::move(request));
      co_return co_await std::move(answer);
    };
  };
}

api::Layer lan_key_check(std::string key) {
  auto wanted = std::make_shared<const std::string>(std::move(key));
  return [wanted](api::Handler next) -> api::Handler {
    return
        [wanted, next = std::move(next)](api::Request request) -> asio::awaitable<api::Response> {
          const auto presented = api::presented_key(request);
          if (!presented || !same_bytes(*presented, *wanted))
            co_return json_error_response(401, kLanKeyText);
          auto answer = next(std::move(request));
          co_return co_await std::move(answer);
        };
  };
}

api::HeadCheck office_key_head_check(std::shared_ptr<OfficeGate> gate) {
  return [gate](api::Request& request) -> asio::awaitable<std::optional<api::Response>> {
    co_return gate->admit(request);
  };
}

api::HeadCheck lan_key_head_check(std::string key) {
  auto wanted = std::make_shared<const std::string>(std::move(key));
  return [wanted](api::Request& request) -> asio::awaitable<std::optional<api::Response>> {
    const auto presented = api::presented_key(request);
    if (!presented || !same_bytes(*presented, *wanted))
      co_return json_error_response(401, kLanKeyText);
    co_return std::nullopt;
  };
}

}  // namespace tavrin::service::office
