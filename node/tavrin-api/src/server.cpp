// The HTTP/1.1 server: an accept loop and one coroutine per connection, each on a strand of its
// own, with the connections kept in a table so that stop() can reach them from any thread.
#include "tavrin/api/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <spdlog/spdlog.h>

#include "tavrin/common/encoding.hpp"
#include "tavrin/platform/file.hpp"
#include "tavrin/platform/socket_handle.hpp"

namespace tavrin::api {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using Strand = net::strand<net::any_io_executor>;
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
// The most of a request's body one read takes (beast reads at most this much at a time).
constexpr std::size_t kBodyReadBytes = 64u << 10;
// How long a closing connection keeps reading what its client still sends, and how much of it:
// enough for the client to read its answer, and little enough that fifty refused uploads of 64 MiB
// at once leave the node's memory as it was (16 MiB each grew it by a hundred, 4 MiB by fifty).
constexpr std::chrono::milliseconds kLinger{3000};
constexpr std::size_t kLingerBytes = 1u << 20;

namespace {

// Where a body kept in a file goes as it arrives, and what its check said.
struct FileSink {
  std::shared_ptr<BodyFile> file;
  platform::File out;
  const BodyToFile* spec = nullptr;
  std::string head;
  bool head_checked = false;
  std::optional<std::string> refusal;
  bool write_failed = false;

  bool check_head() {
    head_checked = true;
    if (spec->check_head) refusal = spec->check_head(head);
    return !refusal;
  }
};

// A request body read into a string that grows as the bytes come, so that a declared length is
// never reserved in advance beyond a modest size; or, for a route that keeps bodies in files,
// written to its file as the bytes come, its first bytes checked as soon as they are there.
struct GrowingBody {
  struct value_type {
    std::string text;
    std::shared_ptr<FileSink> sink;
  };
  static std::uint64_t size(const value_type& v) { return v.text.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      constexpr std::uint64_t kReserveAtMost = 4u << 20;
      if (length && !body_.sink)
        body_.text.reserve(static_cast<std::size_t>(std::min(*length, kReserveAtMost)));
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const std::size_t n = net::buffer_size(buffers);
      ec = {};
      if (auto& sink = body_.sink) {
        for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
             ++it) {
          const net::const_buffer b = *it;
          const std::string_view bytes(static_cast<const char*>(b.data()), b.size());
          if (!sink->head_checked) {
            sink->head.append(bytes.substr(0, sink->spec->head_bytes - sink->head.size()));
            if (sink->head.size() >= sink->spec->head_bytes && !sink->check_head()) {
              ec = net::error::invalid_argument;
              return 0;
            }
          }
          if (!sink->out.write_all(tavrin::as_bytes(bytes))) {
            sink->write_failed = true;
            break;
          }
        }
        if (sink->write_failed) {
          ec = boost::system::errc::make_error_code(boost::system::errc::no_space_on_device);
          return 0;
        }
        return n;
      }
      const std::size_t old = body_.text.size();
      body_.text.resize(old + n);
      return net::buffer_copy(net::buffer(body_.text.data() + old, n), buffers);
    }
    void finish(beast::error_code& ec) {
      ec = {};
      if (auto& sink = body_.sink) {
        if (!sink->head_checked && !sink->check_head()) {
          ec = net::error::invalid_argument;
          return;
        }
        sink->out.close();
      }
    }

   private:
    value_type& body_;
  };
};

// A new file for a body at `path`, made by this call; none when it cannot be made.
std::shared_ptr<FileSink> open_sink(const BodyToFile& spec, std::filesystem::path path) {
  auto out =
      platform::File::open(path, platform::FileAccess::Write, platform::FileCreation::CreateNew);
  if (!out) return nullptr;
  auto sink = std::make_shared<FileSink>();
  sink->spec = &spec;
  sink->out = std::move(*out);
  // Made: from now on the file goes with the sink unless a handler keeps it.
  sink->file = std::make_shared<BodyFile>(std::move(path));
  return sink;
}

// A new file for a body in the route's folder; none when the folder cannot take one.
std::shared_ptr<FileSink> open_sink(const BodyToFile& spec) {
  static std::atomic<std::uint64_t> next{0};
  std::error_code ec;
  std::filesystem::create_directories(spec.folder, ec);
  if (ec) return nullptr;
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  return open_sink(spec, spec.folder / (".body-" + std::to_string(stamp) + "-" +
                                        std::to_string(next.fetch_add(1)) + ".part"));
}

// A connection as stop() sees it: its strand, the signal that cancels its coroutine, and its
// socket while the coroutine runs (touched only on the strand).
struct Live {
  explicit Live(Strand s) : strand(std::move(s)) {}
  Strand strand;
  net::cancellation_signal signal;
  beast::tcp_stream* socket = nullptr;
};

// How a connection was let in: served, or over a cap and to be refused.
struct Entry {
  std::uint64_t id = 0;
  bool over_cap = false;
};

bool token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A header a handler set, unless its name is not a token or its value could break the framing.
bool sound_header(std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), token_char)) return false;
  return std::none_of(value.begin(), value.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

template <class Message>
void put_headers(Message& m, const Response& r) {
  for (const auto& [name, value] : r.headers) {
    // The server decides the framing and the connection.
    if (beast::iequals(name, "content-length") || beast::iequals(name, "transfer-encoding") ||
        beast::iequals(name, "connection"))
      continue;
    if (!sound_header(name, value)) {
      spdlog::warn("an answer's header {} was left out: its name or value does not fit in a header",
                   name);
      continue;
    }
    m.insert(name, value);
  }
}

Response plain_text(unsigned status, std::string text) {
  return Response::text(status, "text/plain; charset=utf-8", std::move(text));
}

// 127.0.0.0/8 and ::1, and 127.0.0.0/8 as a dual-stack socket sees it (::ffff:127.x.y.z).
bool loopback_address(const net::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped())
    return net::ip::make_address_v4(net::ip::v4_mapped, v6).to_bytes()[0] == 127;
  return v6.is_loopback();
}

bool is_parse_error(const beast::error_code& ec) {
  return ec.category() == beast::http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

struct HttpServer::State {
  State(tcp::acceptor a, Router r, ServerOptions o)
      : executor(a.get_executor()),
        accept_strand(net::make_strand(a.get_executor())),
        acceptor(std::move(a)),
        router(std::move(r)),
        options(std::move(o)) {}
  State(net::any_io_executor e, ConnectionSource s, Router r, ServerOptions o)
      : executor(e),
        accept_strand(net::make_strand(e)),
        acceptor(e),
        router(std::move(r)),
        options(std::move(o)),
        source(std::move(s)) {}

  net::any_io_executor executor;
  Strand accept_strand;
  tcp::acceptor acceptor;  // touched on accept_strand only
  const Router router;
  const ServerOptions options;
  // Set when the connections come from elsewhere; the acceptor stays closed then.
  const ConnectionSource source;
  tcp::endpoint bound;

  std::atomic<bool> stopped{false};
  mutable std::mutex mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<Live>> live;
  std::uint64_t next_id = 0;
  // The connections served (not those refused over a cap), in all and by address.
  std::size_t served = 0;
  std::map<net::ip::address, std::size_t> served_by_address;

  // Registers a connection, noting whether it is over a cap; none once the server stopped. Every
  // connection registered leaves with the entry it got. A caller on this computer finds room
  // beyond the cap for strangers.
  std::optional<Entry> enter(std::shared_ptr<Live> connection, const net::ip::address& from) {
    std::lock_guard guard(mutex);
    if (stopped) return std::nullopt;
    Entry entry{next_id++, false};
    live.emplace(entry.id, std::move(connection));
    auto& of_address = served_by_address[from];
    const std::size_t most =
        options.connections_most + (loopback_address(from) ? options.loopback_room : 0);
    if (served >= most || of_address >= options.per_address_most) {
      entry.over_cap = true;
      if (of_address == 0) served_by_address.erase(from);
    } else {
      ++served;
      ++of_address;
    }
    return entry;
  }
  void leave(const Entry& entry, const net::ip::address& from) {
    std::lock_guard guard(mutex);
    live.erase(entry.id);
    if (entry.over_cap) return;
    --served;
    if (auto it = served_by_address.find(from); it != served_by_address.end() && --it->second == 0)
      served_by_address.erase(it);
  }
};

namespace {

using State = HttpServer::State;

// Reads from the peer while a streamed answer waits for its next chunk, so that a peer that went
// away is noticed even while the stream has nothing to send. Bytes the peer sends meanwhile (its
// next request) are kept in `buffer`, up to a bound; then it only waits to be cancelled. Ends
// when the peer is gone.
template <class Stream>
net::awaitable<void> watch_peer(Stream& stream, beast::flat_buffer& buffer,
                                std::size_t keep_at_most) {
  while (buffer.size() < keep_at_most) {
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), use_tuple);
    if (ec) co_return;
    buffer.commit(n);
  }
  net::steady_timer forever(co_await net::this_coro::executor,
                            net::steady_timer::time_point::max());
  co_await forever.async_wait(use_tuple);
  // Cancelled: the chunk came first. The caller looks only at which of the two ended first.
}

template <class Stream>
class Connection {
 public:
  Connection(State& state, Stream& stream, const tcp::endpoint& peer)
      : state_(state), stream_(stream), socket_(beast::get_lowest_layer(stream)), peer_(peer) {}

  net::awaitable<void> run(bool over_cap) {
    if (over_cap) {
      co_await refuse(
          503, "this device serves as many connections as it can now: try again in a moment");
      co_return;
    }
    for (bool first = true; !state_.stopped; first = false) {
      socket_.expires_after(first ? state_.options.io_timeout : state_.options.idle_timeout);
      auto more = co_await one_request();
      if (!more) break;
    }
  }

 private:
  // Serves one request; false when the connection is to end.
  net::awaitable<bool> one_request() {
    http::request_parser<GrowingBody> parser;
    parser.header_limit(state_.options.header_limit);
    parser.body_limit(boost::none);  // the route's limit applies once the route is known
    auto [ec, n] = co_await http::async_read_header(stream_, buffer_, parser, use_tuple);
    if (ec) {
      if (ec == http::error::header_limit)
        co_await refuse(431, "the request's header is too large");
      else if (is_parse_error(ec))
        co_await refuse(400, "the request does not read as HTTP");
      co_return false;
    }
    const auto& head = parser.get();
    const http::verb method = head.method();
    const unsigned version = head.version();
    const bool keep_alive = head.keep_alive();
    Router::Match match = state_.router.match(method, head.target());

    // The checks decide on the head alone. A refused request with a body still to come ends the
    // connection: its body is not read.
    Request request;
    request.message = http::request<http::string_body>(head.base());
    request.peer = peer_;
    request.params = std::move(match.params);
    for (const auto& check : match.checks) {
      auto checking = checked(check, request);
      std::optional<Response> refused = co_await std::move(checking);
      if (state_.stopped) co_return false;
      if (!refused) continue;
      const bool body_follows = !parser.is_done();
      auto sending = send_whole(std::move(*refused), method, version, keep_alive && !body_follows);
      co_return co_await std::move(sending) && !body_follows;
    }

    if (match.body_limit != kNoBodyLimit) {
      const auto declared = parser.content_length();
      if (declared && *declared > match.body_limit) {
        co_await refuse(413, "the request's body is too large", match.refusal_form);
        co_return false;
      }
      parser.body_limit(match.body_limit);
    }
    std::shared_ptr<FileSink> sink;
    const BodyToFile* to_file = match.to_file.get();
    if (to_file && to_file->place) {
      // The route makes its own file, even for an empty body, or refuses on the head.
      auto placed = to_file->place(request);
      if (auto* refused = std::get_if<Response>(&placed)) {
        const bool body_follows = !parser.is_done();
        auto sending =
            send_whole(std::move(*refused), method, version, keep_alive && !body_follows);
        co_return co_await std::move(sending) && !body_follows;
      }
      sink = open_sink(*to_file, std::move(std::get<std::filesystem::path>(placed)));
      if (!sink) {
        const bool body_follows = !parser.is_done();
        auto sending = send_whole(
            to_file->unmade ? to_file->unmade()
                            : plain_text(507, "the node has no room to keep the request's body"),
            method, version, keep_alive && !body_follows);
        co_return co_await std::move(sending) && !body_follows;
      }
    } else if (to_file && !parser.is_done()) {
      sink = open_sink(*to_file);
      if (!sink) {
        co_await refuse(507, "the node has no room to keep the request's body");
        co_return false;
      }
    }
    if (sink) {
      parser.get().body().sink = sink;
      parser.get().body().text = std::string();  // what was reserved for it in memory
    }
    if (!parser.is_done() && beast::iequals(head[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, version};
      socket_.expires_after(state_.options.io_timeout);
      auto [wec, wn] = co_await http::async_write(stream_, go_on, use_tuple);
      if (wec) co_return false;
    }
    // A read takes what room the buffer has, which after the head is about the head's size: with
    // room for 64 KiB a large body comes in that many reads fewer.
    if (!parser.is_done()) buffer_.reserve(kBodyReadBytes);
    while (!parser.is_done()) {
      socket_.expires_after(state_.options.io_timeout);
      auto [rec, rn] = co_await http::async_read_some(stream_, buffer_, parser, use_tuple);
      if (rec == http::error::body_limit) {
        co_await refuse(413, "the request's body is too large", match.refusal_form);
        co_return false;
      }
      if (rec && sink && sink->refusal) {
        co_await refuse(400, *sink->refusal);
        co_return false;
      }
      // A route that makes its own file answers a body that did not come whole in its own words.
      const RefusalForm broken = to_file && to_file->broken
                                     ? RefusalForm([to_file](unsigned, std::string_view why) {
                                         return to_file->broken(why);
                                       })
                                     : RefusalForm();
      if (rec && sink && sink->write_failed) {
        if (broken)
          co_await refuse(400, "a write to the file failed", broken);
        else
          co_await refuse(507, "the node has no room to keep the request's body");
        co_return false;
      }
      if (rec) {
        if (is_parse_error(rec))
          co_await refuse(400, "the request's body does not read as HTTP",
                          broken ? broken : match.refusal_form);
        co_return false;
      }
    }
    if (sink) sink->out.close();
    request.message.body() = std::move(parser.get().body().text);
    if (sink) request.body_file = std::move(sink->file);
    // Coroutine arguments are named before they are awaited (g++ 12 destroys such temporaries
    // twice).
    auto answering = answer(match.handler, std::move(request));
    Response response = co_await std::move(answering);
    if (state_.stopped) co_return false;

    const bool keep = keep_alive && !state_.stopped;
    if (response.stream) {
      auto sending = send_stream(std::move(response), method, version, keep);
      co_return co_await std::move(sending);
    }
    auto sending = send_whole(std::move(response), method, version, keep);
    co_return co_await std::move(sending);
  }

  // A check's decision; a check that fails refuses the request.
  static net::awaitable<std::optional<Response>> checked(const HeadCheck& check, Request& request) {
    try {
      auto task = check(request);
      co_return co_await std::move(task);
    } catch (const std::exception& e) {
      spdlog::warn("a check of an HTTP request failed: {}", e.what());
    } catch (...) {
      spdlog::warn("a check of an HTTP request failed");
    }
    co_return plain_text(500, "the server failed to answer this request");
  }

  static net::awaitable<Response> answer(const Handler& handler, Request request) {
    try {
      auto task = handler(std::move(request));
      co_return co_await std::move(task);
    } catch (const std::exception& e) {
      spdlog::warn("an HTTP handler failed: {}", e.what());
    } catch (...) {
      spdlog::warn("an HTTP handler failed");
    }
    co_return plain_text(500, "the server failed to answer this request");
  }

  net::awaitable<bool> send_whole(Response response, http::verb method, unsigned version,
                                  bool keep) {
    http::response<http::string_body> m;
    try {
      m.result(response.status);
    } catch (const std::exception&) {
      spdlog::warn("an HTTP handler answered the status {}, which HTTP has not", response.status);
      m.result(500);
      response = Response{};
    }
    m.version(version);
    put_headers(m, response);
    m.keep_alive(keep);
    if (method == http::verb::head) {
      m.content_length(response.body.size());
    } else {
      m.body() = std::move(response.body);
      m.prepare_payload();
    }
    socket_.expires_after(state_.options.io_timeout);
    auto [ec, n] = co_await http::async_write(stream_, m, use_tuple);
    co_return !ec && keep;
  }

  net::awaitable<bool> send_stream(Response response, http::verb method, unsigned version,
                                   bool keep) {
    if (response.opening) {
      auto opening = std::move(response.opening);
      auto first = opening();
      auto watching = watching_peer(std::move(first));
      auto opened = co_await std::move(watching);
      if (!opened) co_return false;  // the peer went away
      if (*opened) {
        auto sending = send_whole(std::move(**opened), method, version, keep);
        co_return co_await std::move(sending);
      }
    }
    BodyChunks chunks = std::move(response.stream);
    // A client of HTTP/1.0 takes no chunks: the body runs to the connection's end. A body of a
    // known length is sent as it is, after its Content-Length.
    const std::optional<std::uint64_t> length = response.stream_length;
    const bool chunked = version >= 11 && !length;
    if (!chunked && !length) keep = false;
    std::uint64_t sent = 0;
    http::response<http::empty_body> m;
    try {
      m.result(response.status);
    } catch (const std::exception&) {
      m.result(500);
    }
    m.version(version);
    put_headers(m, response);
    m.keep_alive(keep);
    if (chunked) m.chunked(true);
    if (length) m.content_length(*length);
    http::response_serializer<http::empty_body> serializer(m);
    socket_.expires_after(state_.options.io_timeout);
    auto [ec, n] = co_await http::async_write_header(stream_, serializer, use_tuple);
    if (ec) co_return false;
    if (method == http::verb::head) co_return keep;

    for (;;) {
      // Wait for the next chunk while watching the peer.
      socket_.expires_never();
      auto executor = co_await net::this_coro::executor;
      auto next = chunks();
      auto watch = watch_peer(stream_, buffer_, state_.options.header_limit + 65536);
      auto group = net::experimental::make_parallel_group(
          net::co_spawn(executor, std::move(next), net::deferred),
          net::co_spawn(executor, std::move(watch), net::deferred));
      auto [order, chunk_error, chunk, watch_error] =
          co_await group.async_wait(net::experimental::wait_for_one(), net::use_awaitable);
      if (order[0] == 1 || state_.stopped)
        co_return false;  // the peer went away: the stream is dropped
      if (chunk_error) {
        try {
          std::rethrow_exception(chunk_error);
        } catch (const std::exception& e) {
          spdlog::warn("a streamed HTTP answer failed: {}", e.what());
        } catch (...) {
          spdlog::warn("a streamed HTTP answer failed");
        }
        co_return false;  // ended without its last chunk, so the client sees it broke off
      }
      socket_.expires_after(state_.options.io_timeout);
      if (!chunk) {
        chunks = nullptr;
        if (length) co_return sent == *length&& keep;
        if (!chunked) co_return false;
        auto [lec, ln] = co_await net::async_write(stream_, http::make_chunk_last(), use_tuple);
        co_return !lec && keep;
      }
      if (chunk->empty()) continue;
      if (chunked) {
        auto [wec, wn] =
            co_await net::async_write(stream_, http::make_chunk(net::buffer(*chunk)), use_tuple);
        if (wec) co_return false;
      } else {
        if (length && chunk->size() > *length - sent)
          co_return false;  // more than it said: cut off
        auto [wec, wn] = co_await net::async_write(stream_, net::buffer(*chunk), use_tuple);
        if (wec) co_return false;
        sent += wn;
      }
    }
  }

  // A streamed answer's opening, awaited while the peer is watched: none when the peer went away
  // first (the answer is dropped).
  net::awaitable<std::optional<std::optional<Response>>> watching_peer(
      net::awaitable<std::optional<Response>> opening) {
    socket_.expires_never();
    auto executor = co_await net::this_coro::executor;
    auto watch = watch_peer(stream_, buffer_, state_.options.header_limit + 65536);
    auto group = net::experimental::make_parallel_group(
        net::co_spawn(executor, std::move(opening), net::deferred),
        net::co_spawn(executor, std::move(watch), net::deferred));
    auto [order, open_error, opened, watch_error] =
        co_await group.async_wait(net::experimental::wait_for_one(), net::use_awaitable);
    socket_.expires_after(state_.options.io_timeout);
    if (order[0] == 1 || state_.stopped) co_return std::nullopt;
    if (open_error) {
      try {
        std::rethrow_exception(open_error);
      } catch (const std::exception& e) {
        spdlog::warn("a streamed HTTP answer failed to open: {}", e.what());
      } catch (...) {
        spdlog::warn("a streamed HTTP answer failed to open");
      }
      co_return std::optional<Response>(
          plain_text(500, "the server failed to answer this request"));
    }
    co_return std::move(opened);
  }

  // Answers a refusal and ends the connection at once: whatever the client is still sending is
  // not read.
  net::awaitable<void> refuse(unsigned status, std::string text, const RefusalForm& form = {}) {
    http::response<http::string_body> m{static_cast<http::status>(status), 11};
    if (form) {
      // The route's own error shape, so that its clients read the refusal as they read its others.
      Response shaped = form(status, text);
      for (const auto& [name, value] : shaped.headers) m.set(name, value);
      text = std::move(shaped.body);
    } else {
      m.set(http::field::content_type, "text/plain; charset=utf-8");
    }
    if (status == 503) m.set(http::field::retry_after, "1");
    m.keep_alive(false);
    m.body() = std::move(text);
    m.prepare_payload();
    socket_.expires_after(state_.options.io_timeout);
    co_await http::async_write(stream_, m, use_tuple);
  }

  State& state_;
  Stream& stream_;
  beast::tcp_stream& socket_;
  tcp::endpoint peer_;
  beast::flat_buffer buffer_;
};

template <class Stream>
net::awaitable<void> serve_on(State& state, Stream& stream, const tcp::endpoint& peer,
                              bool over_cap) {
  Connection<Stream> connection(state, stream, peer);
  auto task = connection.run(over_cap);
  co_await std::move(task);
}

using TlsStream = ReadyConnection::TlsStream;

// Serves a TLS connection whose handshake is done, then says goodbye in TLS.
net::awaitable<void> serve_tls(State& state, Live& live, TlsStream& stream,
                               const tcp::endpoint& peer, bool over_cap) {
  live.socket = &beast::get_lowest_layer(stream);
  auto task = serve_on(state, stream, peer, over_cap);
  co_await std::move(task);
  if (!state.stopped) {
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(use_tuple);
  }
  live.socket = nullptr;
}

// After the last answer of a connection went out and its sending side was shut: reads what the
// client still sends (a request over a cap, a refused body) until it closes, for a while and up to
// a bound. Closed with those bytes unread, the socket would answer them with a reset, which
// takes the answer from the client before it reads it (or breaks its write of the body).
net::awaitable<void> linger(beast::tcp_stream& stream, std::size_t most) {
  stream.expires_after(kLinger);
  std::array<char, 16384> sink{};
  for (std::size_t read = 0; read < most;) {
    auto [ec, n] = co_await stream.async_read_some(net::buffer(sink), use_tuple);
    if (ec) break;
    read += n;
  }
}

net::awaitable<void> serve_plain(State& state, Live& live, tcp::socket socket,
                                 const tcp::endpoint& peer, bool over_cap) {
  beast::tcp_stream stream(std::move(socket));
  live.socket = &stream;
  auto task = serve_on(state, stream, peer, over_cap);
  co_await std::move(task);
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (!ec && !state.stopped) {
    auto lingering = linger(stream, kLingerBytes);
    co_await std::move(lingering);
  }
  live.socket = nullptr;
}

net::awaitable<void> run_connection(std::shared_ptr<State> state, std::shared_ptr<Live> live,
                                    tcp::socket socket) {
  beast::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  const auto entry = state->enter(live, peer.address());
  if (!entry) co_return;
  const bool over_cap = entry->over_cap;
  try {
    if (state->options.tls) {
      TlsStream stream(beast::tcp_stream(std::move(socket)), *state->options.tls);
      live->socket = &beast::get_lowest_layer(stream);
      beast::get_lowest_layer(stream).expires_after(state->options.io_timeout);
      auto [hec] = co_await stream.async_handshake(net::ssl::stream_base::server, use_tuple);
      if (!hec) co_await serve_tls(*state, *live, stream, peer, over_cap);
      live->socket = nullptr;
    } else {
      co_await serve_plain(*state, *live, std::move(socket), peer, over_cap);
    }
  } catch (const std::exception& e) {
    live->socket = nullptr;
    if (!state->stopped) spdlog::debug("an HTTP connection ended: {}", e.what());
  }
  state->leave(*entry, peer.address());
}

net::awaitable<void> run_ready(std::shared_ptr<State> state, std::shared_ptr<Live> live,
                               ReadyConnection ready) {
  const auto entry = state->enter(live, ready.peer.address());
  if (!entry) co_return;
  try {
    if (auto* tls = std::get_if<std::unique_ptr<TlsStream>>(&ready.stream)) {
      if (*tls) co_await serve_tls(*state, *live, **tls, ready.peer, entry->over_cap);
    } else {
      co_await serve_plain(*state, *live, std::move(std::get<tcp::socket>(ready.stream)),
                           ready.peer, entry->over_cap);
    }
  } catch (const std::exception& e) {
    live->socket = nullptr;
    if (!state->stopped) spdlog::debug("an HTTP connection ended: {}", e.what());
  }
  state->leave(*entry, ready.peer.address());
}

// The connection's own strand when its socket has one, else a new one.
Strand strand_of(State& state, ReadyConnection& ready) {
  const auto executor = std::visit(
      [](auto& s) -> net::any_io_executor {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, tcp::socket>)
          return s.get_executor();
        else
          return s ? s->get_executor() : net::any_io_executor{};
      },
      ready.stream);
  if (executor) {
    if (const auto* strand = executor.target<Strand>()) return *strand;
  }
  return net::make_strand(state.executor);
}

net::awaitable<void> take_loop(std::shared_ptr<State> state) {
  while (!state->stopped) {
    auto taking = state->source.next();
    std::optional<ReadyConnection> ready = co_await std::move(taking);
    if (!ready || state->stopped) break;
    auto live = std::make_shared<Live>(strand_of(*state, *ready));
    net::co_spawn(live->strand, run_ready(state, live, std::move(*ready)),
                  net::bind_cancellation_slot(live->signal.slot(), net::detached));
  }
}

net::awaitable<void> accept_loop(std::shared_ptr<State> state) {
  net::steady_timer pause(co_await net::this_coro::executor);
  while (!state->stopped) {
    auto strand = net::make_strand(state->executor);
    auto [ec, socket] = co_await state->acceptor.async_accept(strand, use_tuple);
    if (state->stopped || ec == net::error::operation_aborted) break;
    if (ec) {
      // Out of descriptors, for one: wait a little rather than spin.
      spdlog::warn("the HTTP server could not accept a connection: {}", ec.message());
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto live = std::make_shared<Live>(Strand(strand));
    net::co_spawn(live->strand, run_connection(state, live, std::move(socket)),
                  net::bind_cancellation_slot(live->signal.slot(), net::detached));
  }
}

}  // namespace

Result<tcp::acceptor> HttpServer::listen(net::any_io_executor executor,
                                         const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(executor);
  beast::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) platform::keep_from_children(acceptor.native_handle());
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail_os(ec.message(), ec.value());
  return acceptor;
}

std::unique_ptr<HttpServer> HttpServer::serve(tcp::acceptor listener, Router router,
                                              ServerOptions options) {
  auto state = std::make_shared<State>(std::move(listener), std::move(router), std::move(options));
  beast::error_code ec;
  state->bound = state->acceptor.local_endpoint(ec);
  net::co_spawn(state->accept_strand, accept_loop(state), net::detached);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

std::unique_ptr<HttpServer> HttpServer::serve(net::any_io_executor executor, tcp::endpoint local,
                                              ConnectionSource source, Router router,
                                              ServerOptions options) {
  auto state =
      std::make_shared<State>(executor, std::move(source), std::move(router), std::move(options));
  state->bound = local;
  net::co_spawn(state->accept_strand, take_loop(state), net::detached);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

Result<std::unique_ptr<HttpServer>> HttpServer::start(net::any_io_executor executor,
                                                      const tcp::endpoint& endpoint, Router router,
                                                      ServerOptions options) {
  auto listener = listen(std::move(executor), endpoint);
  if (!listener) return std::unexpected(listener.error());
  return serve(std::move(*listener), std::move(router), std::move(options));
}

HttpServer::HttpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

HttpServer::~HttpServer() { stop(); }

tcp::endpoint HttpServer::local_endpoint() const { return state_->bound; }

std::size_t HttpServer::connections() const {
  std::lock_guard guard(state_->mutex);
  return state_->live.size();
}

void HttpServer::stop() {
  std::vector<std::shared_ptr<Live>> open;
  {
    std::lock_guard guard(state_->mutex);
    if (state_->stopped.exchange(true)) return;
    for (auto& [id, connection] : state_->live) open.push_back(connection);
  }
  net::post(state_->accept_strand, [state = state_] {
    beast::error_code ec;
    state->acceptor.close(ec);
  });
  if (state_->source.close) state_->source.close();
  for (auto& connection : open) {
    net::post(connection->strand, [connection] {
      connection->signal.emit(net::cancellation_type::terminal);
      if (connection->socket) connection->socket->close();
    });
  }
}

Result<std::shared_ptr<net::ssl::context>> tls_server_context(std::string_view certificate_pem,
                                                              std::string_view private_key_pem) {
  auto context = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
  context->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                       net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                       net::ssl::context::no_tlsv1_1 | net::ssl::context::single_dh_use);
  beast::error_code ec;
  context->use_certificate_chain(net::buffer(certificate_pem.data(), certificate_pem.size()), ec);
  if (ec)
    return fail(ErrorKind::Invalid, "the TLS certificate does not read (" + ec.message() + ")");
  context->use_private_key(net::buffer(private_key_pem.data(), private_key_pem.size()),
                           net::ssl::context::pem, ec);
  if (ec && ec.category() == net::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH)
    return fail(ErrorKind::Invalid, "the TLS private key does not belong to the certificate");
  if (ec)
    return fail(ErrorKind::Invalid, "the TLS private key does not read (" + ec.message() + ")");
  if (SSL_CTX_check_private_key(context->native_handle()) != 1)
    return fail(ErrorKind::Invalid, "the TLS private key does not belong to the certificate");
  return context;
}

}  // namespace tavrin::api
