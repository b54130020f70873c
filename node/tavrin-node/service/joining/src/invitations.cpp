// The joining devices' questions and the owner's answers.
#include "tavrin/service/joining/invitations.hpp"

#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrin::service::joining {

namespace asio = boost::asio;

// Held by shared_ptr, so a waiting coroutine and a posted cancel both keep it alive after the
// JoinAnswer itself is gone. `done` is set once under the mutex, by whichever comes first: the
// answer or the end of the wait.
struct JoinAnswer::State {
  explicit State(asio::any_io_executor ex) : timer(ex) {}
  std::mutex mutex;
  std::optional<bool> answer;
  bool done = false;  // answered, or the asker gave up
  asio::steady_timer timer;
};

JoinAnswer::JoinAnswer(asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(executor))) {}

bool JoinAnswer::answer(bool yes) {
  {
    std::lock_guard guard(state_->mutex);
    if (state_->done) return false;
    state_->done = true;
    state_->answer = yes;
  }
  // The timer is touched on its own executor, because the caller may be on another thread and asio
  // timers allow no concurrent use.
  asio::post(state_->timer.get_executor(), [s = state_] { s->timer.cancel(); });
  return true;
}

asio::awaitable<std::optional<bool>> JoinAnswer::wait(std::chrono::milliseconds limit) {
  auto s = state_;
  {
    std::lock_guard guard(s->mutex);
    if (s->done) co_return s->answer;
    s->timer.expires_after(limit);
  }
  boost::system::error_code ec;
  // Expiry and cancellation both resume here without throwing. `answer` tells them apart: still
  // empty means the time ran out.
  co_await s->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard guard(s->mutex);
  s->done = true;
  co_return s->answer;
}

bool join_answers(JoiningPart& joining, const NodeId& joiner, bool yes) {
  std::shared_ptr<JoinAnswer> waiting =
      joining.answers.with([&](auto& m) -> std::shared_ptr<JoinAnswer> {
        auto it = m.find(joiner);
        if (it == m.end()) return nullptr;
        auto a = it->second;
        // Taken out on the first answer, so a repeated one finds no entry and returns false.
        m.erase(it);
        return a;
      });
  return waiting && waiting->answer(yes);
}

}  // namespace tavrin::service::joining
