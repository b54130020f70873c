// The home relay task.
#include "tavrin/service/page/account/home_relay.hpp"

#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavrin/common/trim.hpp"
#include "tavrin/network/relay.hpp"
#include "tavrin/service/page/account/account.hpp"

namespace tavrin::service::page::account {
namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {
constexpr std::string_view kRelayDone =
    "tavrin: this home meets through Tavrin's relay from its devices' next start\n";
}  // namespace

std::optional<std::string> relay_in_answer(const Json& answer) {
  // A discarded parse is not an object either, so home_relay_attempt can pass the result of
  // Json::parse without checking it first.
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find("relay");
  if (it == answer.end() || !it->is_string()) return std::nullopt;
  const std::string relay(trim_unicode(it->get_ref<const std::string&>()));
  if (relay.size() < 8 || !relay.starts_with("https://") || !network::parse_relay_address(relay))
    return std::nullopt;
  return relay;
}

// The local checks come before the network, so a home with nothing to do never calls the centre.
// "ended" stops the task for good; "later" is for conditions that may change, such as the sign-in
// or the administrator's standing.
asio::awaitable<RelayAttempt> home_relay_attempt(const HomeRelayParts& parts) {
  if (parts.has_token_policy()) co_return RelayAttempt::ended;
  auto relays = parts.read_relays();
  // A relay list that cannot be read ends the task just as a list with entries does.
  if (!relays || !relays->empty()) co_return RelayAttempt::ended;
  auto admin = parts.authorize();
  if (!admin || !*admin) co_return RelayAttempt::later;
  // This may itself call the centre to renew the token. None covers both a missing sign-in and a
  // centre that cannot be reached.
  auto token = co_await access_token(parts.data, parts.centre, false);
  if (!token) co_return RelayAttempt::later;
  CentreCall call;
  call.path = "relay";
  call.bearer = std::move(*token);
  // Bounds the whole call at 20 seconds, on top of the limits on connecting and on each read and
  // write.
  call.whole = kRelayCallLimit;
  auto answer = co_await call_centre(parts.centre, std::move(call));
  if (!answer || answer->status < 200 || answer->status > 299) co_return RelayAttempt::later;
  auto relay = relay_in_answer(Json::parse(answer->body, nullptr, false));
  if (!relay) co_return RelayAttempt::later;
  auto refused = co_await parts.set_relay(*relay);
  // An empty optional is the success here; a text is the reason for the refusal.
  if (!refused) {
    parts.print(kRelayDone);
    co_return RelayAttempt::ended;
  }
  parts.print("tavrin: the home's relay was not set (" + *refused + "); tried again later\n");
  co_return RelayAttempt::later;
}

std::chrono::milliseconds home_relay_period_from_environment() {
  const char* text = std::getenv("TAVRIN_HOME_RELAY_SECONDS");
  if (text != nullptr && *text != '\0') {
    char* end = nullptr;
    const unsigned long long seconds = std::strtoull(text, &end, 10);
    // The number must reach the end of the text and lie in 1 to 86,400 (one day). "0", "5x" and
    // "86401" all fall back to 600, and so does an overflow, which strtoull turns into its largest
    // value.
    if (*end == '\0' && seconds > 0 && seconds <= 86'400) return std::chrono::seconds(seconds);
  }
  return std::chrono::seconds(600);
}

asio::awaitable<void> run_home_relay(std::function<std::optional<HomeRelayParts>()> source,
                                     std::chrono::milliseconds period) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (;;) {
    {
      // The parts are fetched for each attempt and destroyed at the end of this block, before the
      // pause. The task thus holds nothing of the service while it waits, and sees at the next
      // turn whether the service is gone.
      auto parts = source();
      if (!parts || !parts->raft) co_return;
      if (co_await home_relay_attempt(*parts) == RelayAttempt::ended) co_return;
    }
    pause.expires_after(period);
    // as_tuple hands a cancelled wait back as an error code instead of an exception, so cancelling
    // ends the loop quietly.
    auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace tavrin::service::page::account
