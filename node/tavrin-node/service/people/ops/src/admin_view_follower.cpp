// The administrators' view follower of a device without the cluster log.
#include "tavrin/service/people/admin_view_follower.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavrin/service/people/person_protocol.hpp"
#include "tavrin/service/people/phone_path.hpp"

namespace tavrin::service::people {

namespace asio = boost::asio;

namespace {

// Keeps the administrators' view fresh on a device without the cluster log by asking the
// organization's computers for it. In each round follow_admin_view_once asks them one at a time
// and stops at the first that tells this device's standing, then stores the standing and the view
// in PeopleParts. admin_view_follower repeats the round on a fixed beat until the people source
// gives nothing or the coroutine is cancelled.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // Takes the error of a cancelled wait, which then ends early without throwing.
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Asks one computer, giving up after `limit`.
asio::awaitable<StandingAndView> ask_within(network::Endpoint& endpoint, NodeId node,
                                            std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // Whichever side ends first cancels the other; index 0 means that the answer came before the
  // limit.
  auto r = co_await (ask_standing_and_view(endpoint, node) || sleep_for(limit));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return StandingAndView{};
}

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<bool> follow_admin_view_once(PeopleParts parts, FollowerTiming timing) {
  if (!parts.peers.endpoint()) co_return false;
  // The other members whose description (from gossip) names a computer's platform.
  for (const auto& node : organization_computers(parts)) {
    // Tested before each computer, so that a cancelled round does not go on to the next one.
    if (co_await cancelled()) co_return false;
    auto answer = co_await ask_within(*parts.peers.endpoint(), node, timing.per_computer);
    if (!answer.told) continue;
    parts.told->set(std::move(answer.told));
    std::optional<nlohmann::ordered_json> view = std::move(answer.view);
    // An error in place of a view is stored as no view, so an earlier one is not left standing for
    // a device that is now refused.
    if (view && view->is_object() && view->contains("error")) view.reset();
    parts.admin_view->set(std::move(view));
    co_return true;
  }
  // Nobody told anything: the stored standing and view stay as they were.
  co_return false;
}

asio::awaitable<void> admin_view_follower(PeopleSource people, FollowerTiming timing) {
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    {
      // Fetched anew for each round and let go at the end of this block, so the parts are not held
      // during the sleep.
      auto parts = people();
      if (!parts) co_return;
      (void)co_await follow_admin_view_once(std::move(*parts), timing);
    }
    if (co_await cancelled()) co_return;
    // Counts from the last due time, not from the end of the round. With an interval of 10 s, a
    // round of 3 s is followed by a sleep of 7 s; after one of 25 s the next rounds start at once
    // until the due time is ahead again.
    due += timing.interval;
    const auto now = std::chrono::steady_clock::now();
    if (due > now)
      co_await sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(due - now));
  }
}

}  // namespace tavrin::service::people
