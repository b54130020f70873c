#pragma once
// The home relay: on a cluster without a relay or a token policy, an administrator's device that
// is signed in to the centre asks it for a relay and makes it the cluster's relay by a signed
// change; the home's devices meet through it from their next start. One attempt at the start and
// then one every 600 seconds, until the relay is set or there is nothing to do.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tavrin/common/error.hpp"
#include "tavrin/service/page/account/centre.hpp"

namespace tavrin::service::page::account {

inline constexpr std::chrono::seconds kRelayCallLimit{20};

// What the task reads and does through the service, held only for one attempt.
struct HomeRelayParts {
  std::filesystem::path data;
  CentreSettings centre;
  bool raft = true;  // a phone keeps no cluster log, and has nothing to do here
  std::function<bool()> has_token_policy;
  std::function<Result<std::vector<std::string>>()> read_relays;
  std::function<Result<bool>()> authorize;  // this device stands for an administrator
  // The refusal's text; none when the change was taken.
  std::function<boost::asio::awaitable<std::optional<std::string>>(std::string relay)> set_relay;
  std::function<void(std::string_view)> print;
};

// The relay of the centre's answer: "relay" a text that, trimmed, is an https:// relay address.
std::optional<std::string> relay_in_answer(const nlohmann::json& answer);

// How one attempt ended.
enum class RelayAttempt { ended, later };
boost::asio::awaitable<RelayAttempt> home_relay_attempt(const HomeRelayParts& parts);

// The pause between attempts: TAVRIN_HOME_RELAY_SECONDS, 600 by default.
std::chrono::milliseconds home_relay_period_from_environment();

// Runs until an attempt ends it, `parts` gives none (the service is gone) or it is cancelled.
boost::asio::awaitable<void> run_home_relay(std::function<std::optional<HomeRelayParts>()> parts,
                                            std::chrono::milliseconds period);

}  // namespace tavrin::service::page::account
