// Pings and bandwidth probes: both sides of the exchange.
#include "tavrin/network/probe.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/endian/conversion.hpp>
#include <fmt/format.h>
#include <limits>
#include <spdlog/spdlog.h>

#include "tasks.hpp"
#include "within.hpp"

namespace tavrin::network {
namespace {

using Clock = std::chrono::steady_clock;

// The first byte chooses the exchange. A ping gets one byte back. A bandwidth probe sends an
// 8-byte little-endian count and that many bytes, and gets back 8 bytes with the microseconds they
// took to arrive. An error returns without finishing the stream.
Task<Result<void>> serve_probe_stream(Stream& stream) {
  std::uint8_t kind = 0;
  if (auto r = co_await stream.read_exact({&kind, 1}); !r)
    co_return fail(fmt::format("reading a probe: {}", r.error().message));
  if (kind == kProbePing) {
    std::uint8_t echo = 1;
    if (auto w = co_await stream.write({&echo, 1}); !w)
      co_return fail(fmt::format("answering a ping: {}", w.error().message));
  } else if (kind == kProbeBandwidth) {
    std::uint8_t size[8];
    if (auto r = co_await stream.read_exact(size); !r)
      co_return fail(fmt::format("reading a probe: {}", r.error().message));
    std::uint64_t n = boost::endian::load_little_u64(size);
    // Zero is refused because the clock starts with the first piece, and the upper bound limits
    // how much one request can make this side read.
    if (n == 0 || n > kMaxProbeBytes) co_return fail(fmt::format("a probe of {} bytes", n));
    // One buffer is reused and its content ignored, so memory stays at one piece whatever the size
    // of the probe.
    std::vector<std::uint8_t> buffer(kProbePiece, 0);
    std::uint64_t received = 0;
    Clock::time_point start{};
    while (received < n) {
      // Never read past the N-th byte: what follows is left unread.
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), n - received));
      auto got = co_await stream.read_some({buffer.data(), want});
      if (!got) co_return fail(fmt::format("reading a probe: {}", got.error().message));
      // A read of zero bytes is the sender's finish. Before the n-th byte it means a broken probe,
      // and without this check the loop would never end.
      if (*got == 0) co_return fail("the probe ended early");
      // The clock starts once the first piece is here, so the wait for it is not counted as
      // transfer time. A probe that arrives in a single read therefore measures close to 0
      // microseconds, which probe_rate allows for.
      if (received == 0) start = Clock::now();
      received += *got;
    }
    auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    std::uint64_t t = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
    std::uint8_t answer[8];
    boost::endian::store_little_u64(answer, t);
    if (auto w = co_await stream.write(answer); !w)
      co_return fail(fmt::format("answering a probe: {}", w.error().message));
  } else {
    co_return fail(fmt::format("unknown probe {}", kind));
  }
  if (auto f = co_await stream.finish(); !f)
    co_return fail(fmt::format("answering a probe: {}", f.error().message));
  co_return Result<void>{};
}

}  // namespace

// Owns the stream for the whole exchange, as serve_probe_stream only borrows it. A failure is
// logged and also returned, so callers are free to ignore it.
Task<Result<void>> answer_probe_stream(Stream stream) {
  auto r = co_await serve_probe_stream(stream);
  if (!r) spdlog::debug("probe stream: {}", r.error().message);
  co_return r;
}

namespace {
// Drops the result to fit a task without a value; answer_probe_stream has already logged any
// failure.
Task<void> answer_in_background(Stream stream) { co_await answer_probe_stream(std::move(stream)); }
}  // namespace

// The streams are answered side by side; their answers end with the connection, and a cancelled
// accept cancels them.
Task<Result<void>> ProbeHandler::accept(Connection connection) {
  TaskGroup answers(co_await asio::this_coro::executor);
  for (;;) {
    auto stream = co_await connection.accept_stream();
    // A failed accept is the normal way out: the connection has ended and no more streams will
    // come.
    if (!stream) break;
    detail::spawn(answers, answer_in_background(std::move(*stream)));
  }
  // The answers run in this coroutine's own group, so it waits for them before the group goes
  // away. Their failures do not change the result.
  co_await answers.wait();
  co_return Result<void>{};
}

// Gives megabits per second. 3,000,000 bytes in 1,500,000 microseconds are 1 + 0.5 seconds, so
// 24,000,000 bits / 1.5 / 1e6 = 16. A time of 0 counts as 1 microsecond, which avoids a division
// by zero.
ProbeResult probe_rate(std::uint64_t n, std::uint64_t t_us) {
  std::uint64_t t = t_us == 0 ? 1 : t_us;
  double seconds =
      static_cast<double>(t / 1'000'000) + static_cast<double>((t % 1'000'000) * 1000) / 1e9;
  return ProbeResult{static_cast<double>(n) * 8.0 / seconds / 1e6, std::chrono::microseconds(t)};
}

Task<Result<std::chrono::nanoseconds>> send_ping(Connection& connection,
                                                 std::chrono::milliseconds limit) {
  auto op = [](Connection conn) -> Task<Result<std::chrono::nanoseconds>> {
    // Started before the stream is opened, so the result covers opening, sending and the echo, not
    // just the bare network round trip.
    auto start = Clock::now();
    auto stream = co_await conn.open_stream();
    if (!stream) co_return fail(fmt::format("opening a ping: {}", stream.error().message));
    std::uint8_t kind = kProbePing;
    if (auto w = co_await stream->write({&kind, 1}); !w)
      co_return fail(fmt::format("sending a ping: {}", w.error().message));
    // Ends only the sending direction; the echo can still be read.
    if (auto f = co_await stream->finish(); !f)
      co_return fail(fmt::format("sending a ping: {}", f.error().message));
    std::uint8_t echo;
    // The echo's value is not compared: any byte counts as the answer, and a stream that ends
    // without one is an error.
    if (auto r = co_await stream->read_exact({&echo, 1}); !r)
      co_return fail(fmt::format("waiting for the ping's echo: {}", r.error().message));
    co_return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  };
  co_return co_await detail::within(op(connection), limit, "no answer within the time limit");
}

Task<Result<ProbeResult>> send_probe(Connection& connection, std::uint64_t size,
                                     std::chrono::milliseconds limit) {
  auto op = [](Connection conn, std::uint64_t n) -> Task<Result<ProbeResult>> {
    auto stream = co_await conn.open_stream();
    if (!stream) co_return fail(fmt::format("opening a probe: {}", stream.error().message));
    // One kind byte and the 8-byte count, sent in one write; the other side reads them in two
    // steps.
    std::uint8_t head[9];
    head[0] = kProbeBandwidth;
    boost::endian::store_little_u64(head + 1, n);
    if (auto w = co_await stream->write(head); !w)
      co_return fail(fmt::format("sending a probe: {}", w.error().message));
    std::vector<std::uint8_t> filler(kProbePiece, 0x5A);
    for (std::uint64_t sent = 0; sent < n;) {
      // Full pieces until the rest is smaller, then exactly the rest, so the total is n, the
      // number the receiver waits for.
      auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(filler.size(), n - sent));
      if (auto w = co_await stream->write({filler.data(), piece}); !w)
        co_return fail(fmt::format("sending a probe: {}", w.error().message));
      sent += piece;
    }
    if (auto f = co_await stream->finish(); !f)
      co_return fail(fmt::format("sending a probe: {}", f.error().message));
    std::uint8_t answer[8];
    // The time comes from the receiver, so the rate reflects when bytes arrived, not how fast this
    // side's writes were accepted.
    if (auto r = co_await stream->read_exact(answer); !r)
      co_return fail(fmt::format("waiting for the probe's answer: {}", r.error().message));
    co_return probe_rate(n, boost::endian::load_little_u64(answer));
  };
  // Keeps the size within what the answering side accepts: 0 becomes 1, and anything above
  // kMaxProbeBytes becomes that maximum. The rate is computed from this adjusted size, not the one
  // asked for.
  std::uint64_t n = std::clamp<std::uint64_t>(size, 1, kMaxProbeBytes);
  // The limit covers the whole exchange, from opening the stream to the answer, so a large probe
  // on a slow link needs a limit to match.
  co_return co_await detail::within(op(connection, n), limit, "no answer within the time limit");
}

}  // namespace tavrin::network
