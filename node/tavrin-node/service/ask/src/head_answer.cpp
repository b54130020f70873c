// The head's side of "tavrin/ask/1": one question per connection, answered with its steps or
// one error with its kind.
#include "tavrin/service/ask/road.hpp"

#include <atomic>
#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "tavrin/network/run.hpp"
#include "tavrin/service/ask/frames.hpp"
#include "tavrin/service/people/refusal.hpp"

namespace tavrin::service::ask {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

struct Question {
  network::Stream stream;
  v1::AskRequest request;
};

// The asker's stream and its one question: a kind-0 frame holding an AskRequest; anything else
// gets no answer.
network::Task<std::optional<Question>> read_question(network::Connection& connection) {
  auto stream = co_await connection.accept_stream();
  if (!stream) co_return std::nullopt;
  auto frame = co_await read_ask_frame(*stream);
  if (!frame || !*frame || (*frame)->kind != kFrameMessage) co_return std::nullopt;
  auto request = v1::AskRequest::decode((*frame)->payload);
  if (!request) co_return std::nullopt;
  co_return Question{std::move(*stream), std::move(*request)};
}

network::Task<std::optional<Question>> read_question_within(network::Connection& connection,
                                                            std::chrono::milliseconds limit) {
  auto raced = co_await (read_question(connection) || network::sleep_for(limit));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

// Writes the run's steps as they come, up to the Done step or the run's failure, whose text is
// kept for the error frame; nothing that a sender still holding the channel might add later keeps
// the answer from its end. A write error means the asker is gone: the steps are let go, which
// ends the answer's generation on the ring.
network::Task<std::optional<std::string>> write_ask_steps(AskSteps::Stream steps,
                                                          network::Stream& out) {
  while (auto item = co_await steps.next()) {
    if (!*item) co_return std::move(item->error().message);
    const auto payload = (*item)->encode_to_bytes();
    if (!co_await write_ask_frame(out, kFrameMessage, payload)) break;
    if ((*item)->done()) break;
  }
  co_return std::nullopt;
}

// The failure with its kind, which decides what the asker's client is told.
network::Task<void> write_error(network::Stream& stream, const Error& failure) {
  (void)co_await write_ask_frame(stream, kFrameFailure, failure_payload(failure));
}

// Finishes the answer and gives the asker `limit` to close; a member that keeps a finished
// connection open longer is closed on.
network::Task<void> end_exchange(network::Connection& connection, network::Stream& stream,
                                 std::chrono::milliseconds limit) {
  (void)co_await stream.finish();
  co_await (connection.wait_closed() || network::sleep_for(limit));
  connection.close(0, "");
}

// One question counted among those the head takes at once, for as long as it is served.
struct Taking {
  std::shared_ptr<std::atomic<std::size_t>> count;
  ~Taking() { count->fetch_sub(1); }
};

}  // namespace

network::Task<Result<void>> answer_question(HeadSide here, network::Connection connection,
                                            AskLimits limits,
                                            std::shared_ptr<std::atomic<std::size_t>> taking) {
  // Beyond the questions this head takes at once, one more is told at once to come again: the
  // asker reads the close as the head's want of room.
  if (taking->load() >= limits.most_questions) {
    connection.close(network::kCloseBusy, kAtCapacity);
    co_return Result<void>{};
  }
  taking->fetch_add(1);
  const Taking counted{taking};
  auto question = co_await read_question_within(connection, limits.question);
  if (!question) {
    connection.close(0, "");
    co_return Result<void>{};
  }
  auto& stream = question->stream;
  auto head = co_await wait_for_head(here.run, limits.head_wait);
  if (!head) {
    // Still starting, or no head here now: worth asking again in a moment.
    co_await write_error(stream, Error(ErrorKind::Unavailable, std::move(head.error())));
    co_await end_exchange(connection, stream, limits.refusal_close);
    co_return Result<void>{};
  }

  // The run and the writer together: the run never waits for the network, and the writer ends
  // at the Done step, at the run's failure, or once every sender is gone and every step is out.
  // The failure goes into the channel behind the steps before it, so that the error frame follows
  // them at once, whoever else still holds a sender.
  auto channel = AskSteps::make(co_await asio::this_coro::executor);
  bool no_room = false;
  std::optional<Error> failure;  // the run's own, kept with its kind for the error frame
  auto run = [&](AskSender failing) -> network::Task<void> {
    auto charged =
        co_await admit_ask(here.admission, connection.remote_id(), std::move(question->request),
                           std::move(channel.first), std::move(*head));
    if (!charged) {
      no_room = charged.error().is(ErrorKind::Capacity);
      failure = charged.error();
      failing.fail(
          people::Refusal{std::move(charged.error().message), people::RefusalKind::unavailable});
    }
  };
  auto run_error =
      co_await (run(channel.first) && write_ask_steps(std::move(channel.second), stream));
  if (no_room) {
    // The ring had no room for the question now (its engines' request slots were taken): the
    // asker is told to come again, as when this head takes no more questions.
    connection.close(network::kCloseBusy, kAtCapacity);
    co_return Result<void>{};
  }
  if (run_error)
    co_await write_error(stream,
                         failure ? *failure : Error(ErrorKind::Failed, std::move(*run_error)));
  co_await end_exchange(connection, stream, limits.close_wait);
  co_return Result<void>{};
}

}  // namespace tavrin::service::ask
