// The office TLS server: one accept loop, and a set-up task for every accepted connection.
#include "tavrin/service/office/tls_server.hpp"

#include <array>
#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavrin/service/office/admission.hpp"

namespace tavrin::service::office {

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
// With this token an operation returns its error code as a value instead of throwing, so each
// result has to be checked where it is awaited.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

// The state that the OfficeListener, the accept loop and the set-up tasks hold together. Each
// keeps it alive by its own shared_ptr, so the work ends through close() and not by dropping one
// reference.
struct OfficeListener::Shared : std::enable_shared_from_this<OfficeListener::Shared> {
  // A ready connection travels boxed: the channel wants a value it can make empty.
  using Ready = std::unique_ptr<api::ReadyConnection>;
  using Channel = asio::experimental::concurrent_channel<void(error_code, Ready)>;
  using Permits = asio::experimental::concurrent_channel<void(error_code)>;

  // Members are initialised in the order of their declaration: executor and strand read the
  // acceptor's executor before the acceptor is moved from, so they must stay declared above it.
  Shared(tcp::acceptor a, tcp::endpoint l, std::shared_ptr<asio::ssl::context> t,
         OfficeServerOptions o)
      : executor(a.get_executor()),
        strand(asio::make_strand(a.get_executor())),
        acceptor(std::move(a)),
        local(l),
        tls(std::move(t)),
        options(std::move(o)),
        ready(executor, kReadyConnections),
        permits(executor, kSetUpPermits) {
    // Starts with every permit free. The channel's capacity is the same number, and only a permit
    // that was taken comes back, so try_send finds room.
    for (std::size_t i = 0; i < kSetUpPermits; ++i) permits.try_send(error_code{});
  }

  void close() {
    // The first call does the work; later ones, such as the destructor's after an explicit close,
    // return here.
    if (closed.exchange(true)) return;
    // Closing the channels wakes an HTTP server waiting for a connection and an accept loop
    // waiting for a permit.
    ready.close();
    permits.close();
    // close() may be called from another thread, so the acceptor is closed on its strand, which
    // ends a pending accept. The captured pointer keeps the state alive until then.
    asio::post(strand, [self = shared_from_this()] {
      error_code ec;
      self->acceptor.close(ec);
    });
  }

  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;  // touched on `strand` only
  const tcp::endpoint local;
  const std::shared_ptr<asio::ssl::context> tls;
  const OfficeServerOptions options;
  Channel ready;
  Permits permits;  // one message for each free permit
  std::atomic<bool> closed{false};
};

namespace {

using Shared = OfficeListener::Shared;

// Gives its permit back however the set-up ends.
struct Permit {
  // The accept loop takes the permit and this object, owned by the set-up task, returns it.
  std::shared_ptr<Shared> shared;
  ~Permit() { shared->permits.try_send(error_code{}); }
};

asio::awaitable<void> open_office_connection(std::shared_ptr<Shared> shared, tcp::socket socket,
                                             tcp::endpoint peer) {
  // Held until the task ends, the wait for the HTTP server included. With 64 connections ready and
  // 64 more waiting to be queued, no permit is left and the accept loop stops too.
  Permit permit{shared};
  const auto timeout = shared->options.set_up_timeout;
  // 1. The first byte, peeked at, within the time.
  std::array<unsigned char, 1> first{};
  {
    using namespace asio::experimental::awaitable_operators;
    // Whichever finishes first cancels the other: index 0 is the receive, index 1 the timer.
    // Peeking leaves the byte in the socket for the TLS or HTTP reader that comes next.
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto peeked =
        co_await (socket.async_receive(asio::buffer(first), tcp::socket::message_peek, use_tuple) ||
                  timer.async_wait(use_tuple));
    if (peeked.index() != 0) co_return;
    const auto [ec, n] = std::get<0>(peeked);
    // A caller that closes without sending anything ends here.
    if (ec || n != 1) co_return;
  }
  auto ready = std::make_unique<api::ReadyConnection>();
  ready->peer = peer;
  // An HTTP request begins with a letter, such as 0x47 for the G of GET, so the two kinds cannot
  // be confused.
  if (first[0] == 0x16) {
    // 2. A TLS handshake record: the handshake, within the time again.
    auto stream = std::make_unique<api::ReadyConnection::TlsStream>(
        beast::tcp_stream(std::move(socket)), *shared->tls);
    // The time starts anew here, so with the default of 5 seconds a slow caller can take almost 10
    // in all.
    beast::get_lowest_layer(*stream).expires_after(timeout);
    auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (hec) co_return;
    // The deadline belongs to the stream and would otherwise run out during the HTTP server's
    // later reads and writes.
    beast::get_lowest_layer(*stream).expires_never();
    ready->stream = std::move(stream);
  } else if (shared->options.http) {
    // 3. Plain HTTP, when it is on.
    ready->stream = std::move(socket);
  } else {
    // A plain caller gets no answer when plain HTTP is off; the socket closes as it goes out of
    // scope.
    co_return;
  }
  // 4. To the HTTP server, waiting while it has 64 waiting; a closed channel drops the connection.
  co_await shared->ready.async_send(error_code{}, std::move(ready), use_tuple);
}

// Runs on the shared strand, where serve_office_api starts it, so it may use the acceptor
// directly.
asio::awaitable<void> accept_office_connections(std::shared_ptr<Shared> shared) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!shared->closed) {
    // A strand for each connection: the socket is bound to it and its set-up task runs on it, so
    // the handlers of one connection do not overlap even when several threads run the executor.
    auto connection_strand = asio::make_strand(shared->executor);
    tcp::endpoint peer;
    auto [ec, socket] = co_await shared->acceptor.async_accept(connection_strand, peer, use_tuple);
    // Tested before the general error below, or a closed acceptor would be retried over and over.
    if (shared->closed || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
      break;
    if (ec) {
      // Short of sockets, for one: a pause, not the end.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    // Checked before a permit is taken, so refused callers use up none. An empty list matches no
    // address and refuses everyone.
    if (!address_allowed(std::span<const std::string>(shared->options.allowed), peer.address())) {
      socket.close(ec);
      continue;
    }
    // No further accept while 64 connections are in set-up.
    auto [pec] = co_await shared->permits.async_receive(use_tuple);
    if (pec) break;
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(connection_strand, open_office_connection(shared, std::move(socket), peer),
                   asio::detached);
  }
  // Also covers leaving the loop before the close posted by Shared::close() has run; closing twice
  // does no harm.
  error_code ignored;
  shared->acceptor.close(ignored);
}

}  // namespace

OfficeListener::OfficeListener(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

OfficeListener::~OfficeListener() { close(); }

void OfficeListener::close() const {
  // A moved-from listener holds null, so its destructor does not close the one that took over.
  if (shared_) shared_->close();
}

tcp::endpoint OfficeListener::local_endpoint() const {
  // Read from the stored copy, so it needs no strand and still answers after the acceptor is
  // closed.
  return shared_ ? shared_->local : tcp::endpoint{};
}

api::ConnectionSource OfficeListener::into_source() && {
  // Both functions of the source share this one listener. When the last of them is dropped, its
  // destructor closes the accept loop.
  auto owned = std::make_shared<OfficeListener>(std::move(*this));
  api::ConnectionSource source;
  source.next = [owned]() -> asio::awaitable<std::optional<api::ReadyConnection>> {
    auto [ec, ready] = co_await owned->shared_->ready.async_receive(use_tuple);
    // No value tells the HTTP server that no more connections will come.
    if (ec || !ready) co_return std::nullopt;
    co_return std::move(*ready);
  };
  source.close = [owned] { owned->close(); };
  return source;
}

Result<OfficeListener> serve_office_api(tcp::acceptor listener,
                                        std::shared_ptr<asio::ssl::context> tls,
                                        OfficeServerOptions options) {
  error_code ec;
  // Read before the acceptor is moved away. For a listener bound to port 0 this gives the port
  // that the system chose.
  const tcp::endpoint local = listener.local_endpoint(ec);
  if (ec) return fail(ec.message());
  auto shared =
      std::make_shared<Shared>(std::move(listener), local, std::move(tls), std::move(options));
  asio::co_spawn(shared->strand, accept_office_connections(shared), asio::detached);
  return OfficeListener(std::move(shared));
}

}  // namespace tavrin::service::office
