#pragma once
// The app's own client of the agent's control API: GetCluster and SetBudget, each one plain
// HTTP/1.1 request over a new loopback connection through the outgoing client, its failures told
// in one line each, and the test that tells whether a web address is a page of the local agent.
#include <boost/url/url_view.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/v1/messages.hpp"

namespace tavrin::desktop::core {

// Where the agent listens: its control API (which the app calls and names in the Host header) and
// the address it listens on for its peers. One setting, TAVRIN_DESKTOP_AGENT, read at start: "API"
// or "API PEERS".
struct AgentAddress {
  std::string api = "127.0.0.1:7600";
  std::string peers = "0.0.0.0:7700";

  // The port of `api`: the text after its last colon.
  std::string port() const;
  // "http://" + api + "/".
  std::string panel_url() const;

  static AgentAddress from_environment();
  // From the setting's value; the defaults where it is empty or names no address.
  static AgentAddress from_setting(std::string_view value);
};

// An answer's body of more than this many bytes is refused.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{64} << 20;

// One line of English for the tray, or the value.
template <class T>
using CallResult = std::expected<T, std::string>;

CallResult<v1::ClusterSnapshot> get_cluster(const AgentAddress& agent);
// Without a budget the body is empty.
CallResult<void> set_budget(const AgentAddress& agent, const std::optional<v1::Budget>& budget);

// The text for an answer that is not a success.
std::string agent_error_text(std::uint16_t status, std::string_view body);
// The system's text of an error: its message, then " (os error N)".
std::string system_error_text(int code);

// True for a plain-HTTP page on "127.0.0.1" or "localhost" at the agent's port, named explicitly.
bool is_agent_url(const boost::urls::url_view& url, const AgentAddress& agent);

// SetBudget's body: SetBudgetRequest with the budget in field 1, built in one buffer of its size.
tavrin::Bytes set_budget_body(const std::optional<v1::Budget>& budget);

}  // namespace tavrin::desktop::core
