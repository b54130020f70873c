#pragma once
// The node's accounts of its model-serving requests, kept in memory only: the recent list (the
// newest 1000 requests, `recent_requests()`) and statistics per endpoint and calling program since
// they were last taken. A layer opens a request's entry and closes it when the response is ready;
// a wrapper around every answer that a dialect asks for adds what only the answer knows.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tavrin/api/ask_port.hpp"
#include "tavrin/api/http.hpp"
#include "tavrin/api/recent_requests.hpp"

namespace tavrin::api {

// Statistics of one (endpoint, agent) pair. `first_token` counts answers by their time to the
// first token: up to 100 ms, 250, 500, 1000, 2500, 5000, 10000, and over 10000 ms.
struct UsageStats {
  std::string endpoint;
  std::string agent;
  std::uint64_t requests = 0;
  std::uint64_t errors = 0;
  std::uint64_t answers = 0;
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
  std::array<std::uint64_t, 8> first_token{};
};

// The calling program's display name from its "user-agent" header.
std::string agent_name(const Request& request);

// The layer that counts every request it wraps: it sets `Request::usage` for the handler and
// records the response's status and time when the handler has answered (for a stream, when it
// begins). The key name is the one the access guard found (`Caller::key_name`).
Layer count_usage();

// An answer stream that records, for the request it was asked for, the largest queue place, and
// the final step's counts and time to the first token. Every item passes unchanged.
class CountedAnswer {
 public:
  CountedAnswer(AskStream stream, std::shared_ptr<const UsageTicket> ticket);
  boost::asio::awaitable<std::optional<Answer<v1::AskResponse>>> next();

 private:
  void record(const v1::AskResponse& step);
  AskStream stream_;
  std::shared_ptr<const UsageTicket> ticket_;
};

// The stream counted for the ticket; a null ticket records nothing.
CountedAnswer count_answer(AskStream stream, std::shared_ptr<const UsageTicket> ticket);

// Every statistics entry since the last call, in no order; the statistics start again empty.
std::vector<UsageStats> take_usage_stats();
// Puts taken entries back (a report that did not go through): an entry whose pair was counted again
// meanwhile is added counter by counter, a missing one is recreated.
void restore_usage_stats(const std::vector<UsageStats>& stats);
// [{"agent","answers","endpoint","errors","firstToken":[8],"requests","tokensIn","tokensOut"}]
nlohmann::json usage_stats_json(const std::vector<UsageStats>& stats);

}  // namespace tavrin::api
