// The usage accounts of the model-serving routes.
#include "tavrin/api/dialects/usage.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "tavrin/api/guard.hpp"
#include "tavrin/common/time.hpp"

namespace tavrin::api {
namespace {

// Counts per pair of endpoint and agent. The mutex guards the map, and no reference to an entry
// leaves the class.
class StatsMap {
 public:
  // Creates the entry on first use and runs the given change under the lock. The change must be
  // short and must not call back into this map, because the mutex is not recursive.
  template <class Change>
  void change(const std::string& endpoint, const std::string& agent, Change&& c) {
    std::lock_guard guard(mutex_);
    auto [it, added] = stats_.try_emplace({endpoint, agent});
    if (added) {
      it->second.endpoint = endpoint;
      it->second.agent = agent;
    }
    c(it->second);
  }
  // Hands over all counts and leaves the map empty. Only the swap happens under the lock, so
  // requests do not wait while the list is built.
  std::vector<UsageStats> take() {
    std::map<std::pair<std::string, std::string>, UsageStats> taken;
    {
      std::lock_guard guard(mutex_);
      taken.swap(stats_);
    }
    std::vector<UsageStats> out;
    out.reserve(taken.size());
    for (auto& [key, s] : taken) out.push_back(std::move(s));
    return out;
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, UsageStats> stats_;
};

// One map for the process, made on first use; the language makes that first use safe between
// threads.
StatsMap& stats() {
  static StatsMap map;
  return map;
}

// The band of a time to the first token, in whole milliseconds.
std::size_t band_of(std::uint64_t ms) {
  // Upper bounds are inclusive: 100 falls in band 0, 101 in band 1 and 10001 in band 7. A new
  // bound needs a longer first_token and another last value below.
  constexpr std::array<std::uint64_t, 7> kUpTo{100, 250, 500, 1000, 2500, 5000, 10000};
  for (std::size_t i = 0; i < kUpTo.size(); ++i)
    if (ms <= kUpTo[i]) return i;
  return 7;
}

std::uint64_t whole_ms(float t) {
  if (!(t > 0)) return 0;  // negative or not a number
  const double d = std::floor(static_cast<double>(t));
  // Converting a double beyond the range of the integer is undefined, so huge values and infinity
  // give the largest number instead.
  return d >= 1.8e19 ? ~std::uint64_t{0} : static_cast<std::uint64_t>(d);
}

std::int64_t since(std::int64_t arrived_ms) {
  // The wall clock can be set back during a request, which would make the difference negative.
  return std::max<std::int64_t>(0, now_unix_ms() - arrived_ms);
}

}  // namespace

// Maps the header to a fixed set of labels, so the agent half of the counting key cannot grow with
// what clients send.
std::string agent_name(const Request& request) {
  const std::string_view value = request.header("user-agent");
  if (value.empty() || !readable_header_value(value)) return "unnamed";
  std::string lower(value);
  // Only ASCII letters are folded, which is enough because the needles below are lower-case ASCII.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kTable{{
      {"opencode", "OpenCode"},
      {"openclaw", "OpenClaw"},
      {"claude-cli", "Claude Code"},
      {"claude-code", "Claude Code"},
      {"anthropic/python", "Anthropic SDK (Python)"},
      {"anthropic/js", "Anthropic SDK (JS)"},
      {"openai/python", "OpenAI SDK (Python)"},
      {"openai/js", "OpenAI SDK (JS)"},
      {"ollama", "Ollama client"},
      {"langchain", "LangChain"},
      {"curl/", "curl"},
      {"python-requests", "Python requests"},
      {"mozilla/", "a browser"},
  }};
  // The first row found wins, so order matters: a header with both "ollama" and "curl/" counts as
  // the Ollama client.
  for (const auto& [needle, name] : kTable)
    if (lower.find(needle) != std::string::npos) return std::string(name);
  return "other";
}

// Opens a record before the handler runs and completes it afterwards. The ticket links the two
// halves, and through request.usage it also reaches the answer stream, which adds the tokens.
Layer count_usage() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request request) -> boost::asio::awaitable<Response> {
      auto ticket = std::make_shared<UsageTicket>();
      const std::string_view target = request.message.target();
      // The query is cut off, so requests that differ only in it share one account. The view
      // points into the request, hence the copy into the ticket before the request is moved.
      std::string_view path = target.substr(0, target.find('?'));
      ticket->endpoint = path.empty() ? "/" : std::string(path);
      ticket->agent = agent_name(request);
      ticket->arrived_ms = now_unix_ms();
      RequestRecord record;
      record.at_ms = ticket->arrived_ms;
      record.endpoint = ticket->endpoint;
      record.agent = ticket->agent;
      record.key = request.caller.key_name;
      record.key_hash = request.caller.key_hash;
      ticket->id = recent_requests().add(std::move(record));
      request.usage = ticket;

      // The request is gone after this move; what follows uses only the ticket.
      Response response = co_await next(std::move(request));

      const auto status = static_cast<std::uint16_t>(response.status);
      recent_requests().update(ticket->id, [&](RequestRecord& r) {
        r.status = status;
        // The time until the handler returned. For a streamed answer the done step writes this
        // field again, and the later write stays.
        r.ms = static_cast<std::uint64_t>(since(ticket->arrived_ms));
      });
      stats().change(ticket->endpoint, ticket->agent, [&](UsageStats& s) {
        ++s.requests;
        if (status >= 400 && status <= 599) ++s.errors;
      });
      co_return response;
    };
  };
}

CountedAnswer::CountedAnswer(AskStream stream, std::shared_ptr<const UsageTicket> ticket)
    : stream_(std::move(stream)), ticket_(std::move(ticket)) {}

// Passes each item on unchanged. Errors and the end of the stream are not recorded, and without a
// ticket nothing is.
boost::asio::awaitable<std::optional<Answer<v1::AskResponse>>> CountedAnswer::next() {
  auto item = co_await stream_.next();
  if (item && *item && ticket_) record(**item);
  co_return item;
}

void CountedAnswer::record(const v1::AskResponse& step) {
  if (const auto* queued = step.queued()) {
    const std::uint32_t ahead = queued->ahead;
    // Keeps the longest queue seen: with 3, 2 and 1 ahead in turn, the record stays at 3.
    recent_requests().update(
        ticket_->id, [&](RequestRecord& r) { r.queued = std::max(r.queued.value_or(0), ahead); });
    return;
  }
  const auto* done = step.done();
  if (!done) return;
  const std::uint64_t first = whole_ms(done->ttft_ms);
  // Overwrites the counts, so after several turns of answer_with_tools the record shows the last
  // turn's tokens.
  recent_requests().update(ticket_->id, [&](RequestRecord& r) {
    r.tokens_in = done->prompt_tokens;
    r.tokens_out = done->generated_tokens;
    r.first_token_ms = first;
    const std::int64_t ms = now_unix_ms() - ticket_->arrived_ms;
    // If the clock went back, the earlier value is left alone.
    if (ms >= 0) r.ms = static_cast<std::uint64_t>(ms);
  });
  // These counts add up instead, one answer per done step, so a request with several tool turns
  // counts several answers.
  stats().change(ticket_->endpoint, ticket_->agent, [&](UsageStats& s) {
    ++s.answers;
    s.tokens_in += done->prompt_tokens;
    s.tokens_out += done->generated_tokens;
    ++s.first_token[band_of(first)];
  });
}

CountedAnswer count_answer(AskStream stream, std::shared_ptr<const UsageTicket> ticket) {
  return CountedAnswer(std::move(stream), std::move(ticket));
}

std::vector<UsageStats> take_usage_stats() { return stats().take(); }

// Adds to the current counts, so what was counted since the take is kept. Putting the same list
// back twice would count it twice.
void restore_usage_stats(const std::vector<UsageStats>& list) {
  for (const auto& back : list) {
    stats().change(back.endpoint, back.agent, [&](UsageStats& s) {
      s.requests += back.requests;
      s.errors += back.errors;
      s.answers += back.answers;
      s.tokens_in += back.tokens_in;
      s.tokens_out += back.tokens_out;
      for (std::size_t i = 0; i < s.first_token.size(); ++i)
        s.first_token[i] += back.first_token[i];
    });
  }
}

nlohmann::json usage_stats_json(const std::vector<UsageStats>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& s : list) {
    nlohmann::json j;
    j["agent"] = s.agent;
    j["answers"] = s.answers;
    j["endpoint"] = s.endpoint;
    j["errors"] = s.errors;
    // The bands in the order of band_of, fastest first.
    j["firstToken"] = s.first_token;
    j["requests"] = s.requests;
    j["tokensIn"] = s.tokens_in;
    j["tokensOut"] = s.tokens_out;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace tavrin::api
