#pragma once
// The stops of what a start-up started: each part that starts defers its stop right after it
// succeeded, and the stops run in the reverse order, the last started part first. A start that
// fails part way runs the stops of what it had started; a normal end runs the same stops. So no
// failure path is written by hand, and none forgets a part.
//
// Meant for one strand: defer and run are called on the executor that runs the parts.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tavrin {

class Stops {
 public:
  using Plain = std::function<void()>;
  using Awaited = std::function<boost::asio::awaitable<void>()>;

  Stops() = default;
  Stops(Stops&&) = default;
  Stops& operator=(Stops&&) = default;
  Stops(const Stops&) = delete;
  Stops& operator=(const Stops&) = delete;

  // A stop that is a plain call. (One that returns an awaitable goes to defer_awaited: taken
  // here, its result would be dropped unawaited.)
  template <class F>
  void defer(F stop) {
    static_assert(std::is_void_v<std::invoke_result_t<F&>>, "an awaited stop: use defer_awaited");
    stops_.emplace_back(Plain(std::move(stop)));
  }
  void defer_awaited(Awaited stop) { stops_.emplace_back(std::move(stop)); }
  // Another set's stops, run as one stop in this set's order.
  void defer_all(Stops inner) {
    defer_awaited([inner = std::make_shared<Stops>(std::move(inner))] { return inner->run(); });
  }

  // Runs the stops not yet run, the last deferred first; each runs once, so a second run (a
  // failure path that ran them and a caller that runs them again) does nothing. A stop deferred
  // while they run runs too.
  boost::asio::awaitable<void> run() {
    while (!stops_.empty()) {
      auto stop = std::move(stops_.back());
      stops_.pop_back();
      if (auto* plain = std::get_if<Plain>(&stop))
        (*plain)();
      else
        co_await std::get<Awaited>(stop)();
    }
  }

  std::size_t size() const { return stops_.size(); }

 private:
  std::vector<std::variant<Plain, Awaited>> stops_;
};

// The one exit of a start-up whose parts defer their stops on `stops`: awaits `body`, then runs
// the stops when `stop_after(result)` holds, and always when `body` throws (before the exception
// goes on).
template <class T, class StopAfter>
boost::asio::awaitable<T> run_then_stop(Stops& stops, boost::asio::awaitable<T> body,
                                        StopAfter stop_after) {
  std::optional<T> result;
  std::exception_ptr thrown;
  try {
    result.emplace(co_await std::move(body));
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown || stop_after(*result)) co_await stops.run();
  if (thrown) std::rethrow_exception(thrown);
  co_return std::move(*result);
}

}  // namespace tavrin
