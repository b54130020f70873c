// The outgoing client: Beast over a TCP or TLS stream, each step bounded by its own limit and the
// whole call's.
#include "tavrin/api/outgoing.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "tavrin/platform/file.hpp"

namespace tavrin::api {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

namespace {

// Makes HTTP/1.1 calls, one connection each: the address is parsed, the host looked up and
// connected, TLS set up for https, the request written and the answer's head read before the
// caller gets an OutgoingCall. Its State carries the stream, the read buffer and the half-used
// parser on to a body reader, which may run once. The deadline of each wait comes from State,
// which weighs the step's limit against the whole call's. Failed steps come back as OutgoingError
// values naming a fault and a step. The redirect-following, one-shot and blocking forms all build
// on the same opening.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A head larger than this is no answer any caller reads.
constexpr std::uint32_t kHeadMost = 64u << 10;
// The most that body_to_file holds in memory at a time, 65536 bytes, however long the body is.
constexpr std::size_t kFilePiece = 64u << 10;

using Step = OutgoingStep;

// Leaves the error's status alone: the two places that report an HTTP status set it afterwards.
OutgoingError fault(OutgoingFault f, Step step, std::string message,
                    boost::system::error_code cause = {}) {
  OutgoingError e;
  e.fault = f;
  e.message = std::move(message);
  e.step = step;
  e.cause = cause;
  return e;
}

// Whole seconds are written as seconds, anything else as milliseconds: 30000 ms gives "30 s", 1500
// ms gives "1500 ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// Where the call goes, read from its address.
struct Target {
  bool tls = false;
  std::string host;  // a name, or an address without brackets
  std::string port;
  std::string where;  // the host and port as the address writes them
  std::string path;   // path and query
  // Decides whether the TLS handshake sends the host's name, since that extension carries names
  // and not addresses.
  bool host_is_address = false;
};

Outgoing<Target> target_of(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed)
    return std::unexpected(
        fault(OutgoingFault::address, Step::preparing,
              fmt::format("{} is not a web address ({})", url, parsed.error().message())));
  Target t;
  if (parsed->scheme() == "https")
    t.tls = true;
  else if (parsed->scheme() != "http")
    return std::unexpected(fault(OutgoingFault::address, Step::preparing,
                                 fmt::format("{} is no http:// or https:// address", url)));
  // For "[::1]" this gives "::1", the form that the resolver and make_address take; `where` keeps
  // the brackets for the Host header and the messages.
  t.host = parsed->host_address();
  if (t.host.empty())
    return std::unexpected(
        fault(OutgoingFault::address, Step::preparing, fmt::format("{} names no host", url)));
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  t.where = std::string(parsed->encoded_host_and_port());
  t.path = std::string(parsed->encoded_target());
  // A request line needs a path: an empty target becomes "/", and "?x=1" becomes "/?x=1".
  if (t.path.empty() || t.path.front() != '/') t.path.insert(0, "/");
  boost::system::error_code ec;
  // Only the error counts here: a host that does not parse as an address is taken for a name.
  asio::ip::make_address(t.host, ec);
  t.host_is_address = !ec;
  return t;
}

// The system's authorities, and those of `ca_file` beside them.
Outgoing<std::shared_ptr<ssl::context>> tls_context(const fs::path& ca_file) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  tls->set_default_verify_paths(ec);
  if (ec)
    return std::unexpected(fault(
        OutgoingFault::authorities, Step::preparing,
        fmt::format("the certificate authorities of this system cannot be read ({})", ec.message()),
        ec));
  if (!ca_file.empty()) {
    tls->load_verify_file(ca_file.string(), ec);
    if (ec)
      return std::unexpected(fault(OutgoingFault::authorities, Step::preparing,
                                   fmt::format("the certificate authorities {} cannot be read ({})",
                                               ca_file.string(), ec.message()),
                                   ec));
  }
  // Makes the handshake fail on a certificate that none of these authorities vouches for. Whether
  // the certificate names the right host is a separate check, which open_outgoing sets on the
  // stream.
  tls->set_verify_mode(ssl::verify_peer);
  return tls;
}

// Tells refused from broken when the write or the head's read fails. Both end as Unavailable in
// kind(), so the difference shows only in the fault itself.
bool is_refusal(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::network_unreachable || ec == asio::error::host_unreachable ||
         ec == asio::error::connection_aborted;
}

}  // namespace

// Folds the faults into the program's wider error kinds. Any unsuccessful HTTP status becomes
// Refused; the number itself stays in the error's status.
ErrorKind OutgoingError::kind() const {
  switch (fault) {
    case OutgoingFault::address:
    case OutgoingFault::authorities: return ErrorKind::Invalid;
    case OutgoingFault::timed_out: return ErrorKind::TimedOut;
    case OutgoingFault::too_large: return ErrorKind::TooLarge;
    case OutgoingFault::status: return ErrorKind::Refused;
    case OutgoingFault::file: return ErrorKind::Io;
    case OutgoingFault::not_found:
    case OutgoingFault::refused:
    case OutgoingFault::tls:
    case OutgoingFault::broken: return ErrorKind::Unavailable;
  }
  return ErrorKind::Failed;
}

// Compares byte for byte, which works because open_outgoing stores the names in lower case; asking
// for "Location" finds nothing. Of a repeated header the first is given, and the pointer lasts
// only as long as the head's list.
const std::string* OutgoingHead::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return &value;
  return nullptr;
}

// Kept on the heap, so moving an OutgoingCall leaves the stream, the buffer and the head where
// they are. Members are destroyed in reverse order, so `tls` has to stay declared ahead of
// `stream`.
struct OutgoingCall::State {
  std::shared_ptr<ssl::context> tls;  // outlives the stream that uses it
  // Empty until open_outgoing picks the kind of stream; lowest() and read_some() need one to be
  // there.
  std::variant<std::monostate, beast::tcp_stream, TlsStream> stream;
  // May already hold the start of the body after the head was read, so the body's reads must go on
  // with this same buffer.
  beast::flat_buffer buffer;
  // Reads the head only, with no body type chosen yet. A body reader moves it into a parser of its
  // own type, which Beast allows only before any of the body was parsed.
  std::optional<http::response_parser<http::empty_body>> parser;
  OutgoingHead head;
  std::string where;
  OutgoingLimits limits;
  // The maximum stands for no limit on the whole call: a step's own deadline then comes first.
  Clock::time_point until = Clock::time_point::max();
  bool until_bounds = false;  // the step under way ends at the whole call's limit
  bool body_taken = false;

  // The TCP stream, also beneath TLS. Deadlines, connecting and closing belong to this layer, and
  // a deadline set here bounds the TLS reads and writes above it too.
  beast::tcp_stream& lowest() {
    if (auto* plain = std::get_if<beast::tcp_stream>(&stream)) return *plain;
    return beast::get_lowest_layer(std::get<TlsStream>(stream));
  }
  // The next step's deadline: its own limit or the whole call's, whichever comes first.
  Clock::time_point step_deadline(std::chrono::milliseconds step) {
    // With 10 s for the step and 4 s left of the whole call, the deadline is 4 s away and
    // `until_bounds` is true, so that late() names the whole call's limit.
    const auto own = Clock::now() + step;
    until_bounds = until <= own;
    return std::min(own, until);
  }
  // The deadline is a fixed time that stays in force for later operations until the next arm(), so
  // one arming can cover several steps.
  void arm(std::chrono::milliseconds step) { lowest().expires_at(step_deadline(step)); }
  // The text of a step's passed limit.
  OutgoingError late(Step at, std::string_view doing, std::chrono::milliseconds step) const {
    // `until_bounds` tells of the latest deadline taken, so call this before arming again. When it
    // is true `until` was finite, which open_outgoing brings about only when `limits.whole` is
    // set; reading it below relies on that.
    const boost::system::error_code cause = beast::error::timeout;
    if (until_bounds)
      return fault(OutgoingFault::timed_out, at,
                   fmt::format("{} did not answer within {}", where, duration_text(*limits.whole)),
                   cause);
    return fault(OutgoingFault::timed_out, at,
                 fmt::format("{} {} (nothing within {})", where, doing, duration_text(step)),
                 cause);
  }
  // Words a failed read for the head and the body alike. A timeout is put down to the idle limit,
  // the one that read_some arms.
  OutgoingError read_fault(Step at, const boost::system::error_code& ec) const {
    if (ec == beast::error::timeout) return late(at, "stopped answering", limits.idle);
    if (ec == http::error::body_limit)
      return fault(OutgoingFault::too_large, at,
                   fmt::format("{} answered more than {} bytes", where, limits.most), ec);
    if (ec == http::error::header_limit)
      return fault(OutgoingFault::too_large, at,
                   fmt::format("{} answered a head of more than {} bytes", where, kHeadMost), ec);
    return fault(OutgoingFault::broken, at,
                 fmt::format("{} gave no whole answer ({})", where, ec.message()), ec);
  }
  // Errors are ignored because the connection may be gone or closed already, as when the
  // destructor runs after a body was read to its end. TCP is closed directly, with no TLS closing
  // exchange to wait for.
  void close() {
    boost::system::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().socket().close(ignored);
  }

  template <class Parser>
  asio::awaitable<boost::system::error_code> read_some(Parser& reading) {
    // Armed anew for each read, so the idle limit bounds silence and not the body's length in
    // time: a slow body that keeps coming is ended only by the whole call's limit.
    arm(limits.idle);
    if (auto* plain = std::get_if<beast::tcp_stream>(&stream)) {
      auto [ec, n] = co_await http::async_read_some(*plain, buffer, reading, use_tuple);
      co_return ec;
    }
    auto [ec, n] =
        co_await http::async_read_some(std::get<TlsStream>(stream), buffer, reading, use_tuple);
    co_return ec;
  }
};

OutgoingCall::OutgoingCall(std::unique_ptr<State> state) : s_(std::move(state)) {}
OutgoingCall::OutgoingCall(OutgoingCall&&) noexcept = default;
OutgoingCall& OutgoingCall::operator=(OutgoingCall&&) noexcept = default;
// A moved-from call has no State to close. Otherwise this ends the connection even when the body
// was never read.
OutgoingCall::~OutgoingCall() {
  if (s_ && !std::holds_alternative<std::monostate>(s_->stream)) s_->close();
}

// The reference outlives a move of the call, since State stays in place, but not the call that
// owns it.
const OutgoingHead& OutgoingCall::head() const { return s_->head; }

// Turns an unsuccessful status into an error and leaves the body unread. The text takes Beast's
// reason for the number, not the server's: 404 gives "404 Not Found", while a number Beast does
// not know stands alone.
Outgoing<void> OutgoingCall::success() const {
  if (s_->head.success()) return {};
  const auto status = http::int_to_status(s_->head.status);
  const auto reason = http::obsolete_reason(status);
  std::string text =
      status == http::status::unknown
          ? std::to_string(s_->head.status)
          : fmt::format("{} {}", s_->head.status, std::string_view(reason.data(), reason.size()));
  auto e = fault(OutgoingFault::status, Step::head, fmt::format("{} answered {}", s_->where, text));
  e.status = s_->head.status;
  return std::unexpected(std::move(e));
}

// Gathers the whole body in memory, bounded by the limit that open_outgoing set on the parser.
asio::awaitable<Outgoing<std::string>> OutgoingCall::read_body() {
  if (s_->body_taken || !s_->parser)
    co_return std::unexpected(
        fault(OutgoingFault::broken, Step::body, "the answer's body was read already"));
  // Set before the first read, so a body whose reading failed halfway cannot be asked for again.
  s_->body_taken = true;
  // Takes over the parsed head along with the parser's place in the answer, so reading goes on
  // right after the head.
  http::response_parser<http::string_body> parser(std::move(*s_->parser));
  s_->parser.reset();
  // An answer without a body is done once its head is read: the loop does not run and the result
  // is an empty string.
  while (!parser.is_done()) {
    auto ec = co_await s_->read_some(parser);
    if (ec) co_return std::unexpected(s_->read_fault(Step::body, ec));
  }
  s_->close();
  co_return std::move(parser.get().body());
}

// Writes the body at the file's end, or into an emptied file with `truncate`, and returns the
// bytes of this call alone: 500 bytes added to a file of 1000 give 500. The status is not looked
// at, so an error's body is written like any other.
asio::awaitable<Outgoing<std::uint64_t>> OutgoingCall::body_to_file(fs::path file, bool truncate,
                                                                    OutgoingProgress progress) {
  if (s_->body_taken || !s_->parser)
    co_return std::unexpected(
        fault(OutgoingFault::broken, Step::body, "the answer's body was read already"));
  // Also set when the file then fails to open: the call's one chance at the body is used up either
  // way.
  s_->body_taken = true;
  auto cannot = [&](const Error& e) {
    return std::unexpected(
        fault(OutgoingFault::file, Step::body, fmt::format("{}: {}", file.string(), e.message)));
  };
  auto out = platform::File::open(
      file, platform::FileAccess::Write,
      truncate ? platform::FileCreation::Truncate : platform::FileCreation::CreateIfMissing, 0644);
  if (!out) co_return cannot(out.error());
  // Where writing starts: 0 after truncating, else the length of what the file already holds.
  auto at = out->size();
  if (!at) co_return cannot(at.error());
  if (auto sought = out->seek(*at); !sought) co_return cannot(sought.error());

  http::response_parser<http::buffer_body> parser(std::move(*s_->parser));
  s_->parser.reset();
  std::vector<std::uint8_t> piece(kFilePiece);
  std::uint64_t done = 0;
  const auto of = s_->head.length;
  if (progress) progress(0, of);
  while (!parser.is_done()) {
    // The parser moves this pointer and lowers this size as it fills the piece, so both are set
    // afresh for each read.
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    auto ec = co_await s_->read_some(parser);
    // Says only that the piece is full. It is written out below and offered again in the next
    // round.
    if (ec == http::error::need_buffer) ec = {};
    // The size left over tells what came: 65536 offered with 61440 left means 4096 bytes arrived.
    // It can be 0 when a read brought only framing.
    const std::size_t got = piece.size() - parser.get().body().size;
    if (got > 0) {
      if (auto w = out->write_all(std::span<const std::uint8_t>(piece.data(), got)); !w)
        co_return cannot(w.error());
      done += got;
      if (progress) progress(done, of);
    }
    // Looked at after the write, so bytes that arrived along with a failure are in the file before
    // the call gives up.
    if (ec) co_return std::unexpected(s_->read_fault(Step::body, ec));
  }
  // The count is returned only once the file is synced; a failed sync fails the call although
  // every byte was written.
  if (auto synced = out->sync(); !synced) co_return cannot(synced.error());
  s_->close();
  co_return done;
}

namespace {

// Resolving has no deadline of its own: it races the connect limit.
asio::awaitable<Outgoing<tcp::resolver::results_type>> resolve(const Target& t,
                                                               OutgoingCall::State& s) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  // step_deadline also notes which limit applies, which late() needs if the timer wins.
  asio::steady_timer timer(executor, s.step_deadline(s.limits.connect));
  // The operator waits for the first side that ends without an exception and cancels the other.
  // With use_tuple a failed lookup is an ordinary result, so it ends the race at once and does not
  // wait for the timer.
  auto first =
      co_await (resolver.async_resolve(t.host, t.port, use_tuple) || timer.async_wait(use_tuple));
  if (first.index() == 1)
    co_return std::unexpected(s.late(Step::connecting, "cannot be found", s.limits.connect));
  auto [ec, found] = std::get<0>(std::move(first));
  if (ec)
    co_return std::unexpected(fault(OutgoingFault::not_found, Step::connecting,
                                    fmt::format("{} cannot be found ({})", t.host, ec.message()),
                                    ec));
  co_return found;
}

template <class Stream>
asio::awaitable<boost::system::error_code> write_request(Stream& stream,
                                                         http::request<http::string_body>& r) {
  auto [ec, n] = co_await http::async_write(stream, r, use_tuple);
  co_return ec;
}

template <class Stream, class Parser>
asio::awaitable<boost::system::error_code> read_head(Stream& stream, beast::flat_buffer& buffer,
                                                     Parser& parser) {
  auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
  co_return ec;
}

// Moves the body out of `r`, so a request serves for one call; a caller that needs it again passes
// a copy.
http::request<http::string_body> request_of(const Target& t, OutgoingRequest& r) {
  http::request<http::string_body> request;
  request.version(11);
  // Beast's method() does not take the unknown verb, so a method outside its list goes out as the
  // text it was given.
  const auto verb = http::string_to_verb(r.method);
  if (verb == http::verb::unknown)
    request.method_string(r.method);
  else
    request.method(verb);
  request.target(t.path);
  request.set(http::field::host, t.where);
  // insert adds a field and replaces none, so a name listed twice is sent twice.
  for (auto& [name, value] : r.headers) request.insert(name, value);
  if (r.body) request.body() = std::move(*r.body);
  // Derives the length header from the body, so it has to come after the body is in place.
  request.prepare_payload();
  return request;
}

}  // namespace

// The statuses that send a caller to another address; 300 and 304 are not among them.
bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> redirected(const std::string& from, const std::string& location) {
  auto base = boost::urls::parse_absolute_uri(from);
  auto reference = boost::urls::parse_uri_reference(location);
  if (!base || !reference) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(*base, *reference, out)) return std::nullopt;
  return std::string(out.buffer());
}

// Returns once the head is in, with the body still on the connection. Any status counts as an
// opened call, a 500 too; success() is what judges it.
asio::awaitable<Outgoing<OutgoingCall>> open_outgoing(OutgoingRequest r) {
  auto target = target_of(r.url);
  if (!target) co_return std::unexpected(target.error());
  const Target& t = *target;
  auto s = std::make_unique<OutgoingCall::State>();
  s->where = t.where;
  s->limits = r.limits;
  // Counted from before the lookup, so finding the host and connecting use up the whole call's
  // limit too.
  if (r.limits.whole) s->until = Clock::now() + *r.limits.whole;
  auto executor = co_await asio::this_coro::executor;
  if (t.tls) {
    auto tls = tls_context(r.ca_file);
    if (!tls) co_return std::unexpected(tls.error());
    // Stored before the stream is made, because the stream refers to this context for as long as
    // it lives.
    s->tls = std::move(*tls);
    s->stream.emplace<TlsStream>(executor, *s->tls);
  } else {
    s->stream.emplace<beast::tcp_stream>(executor);
  }

  auto found = co_await resolve(t, *s);
  if (!found) co_return std::unexpected(found.error());
  // Starts the connect limit afresh after the lookup. This one deadline covers trying the found
  // addresses in turn and the TLS handshake: with 5 s, connecting in 3 s leaves the handshake 2 s.
  s->arm(s->limits.connect);
  auto [cec, at] = co_await s->lowest().async_connect(*found, use_tuple);
  if (cec == beast::error::timeout)
    co_return std::unexpected(s->late(Step::connecting, "cannot be reached", s->limits.connect));
  if (cec)
    co_return std::unexpected(
        fault(OutgoingFault::refused, Step::connecting,
              fmt::format("{} cannot be reached ({})", t.where, cec.message()), cec));

  if (auto* secure = std::get_if<TlsStream>(&s->stream)) {
    // Names the host in the handshake, so that a server with several names on one address can pick
    // the right certificate.
    if (!t.host_is_address && !SSL_set_tlsext_host_name(secure->native_handle(), t.host.c_str()))
      co_return std::unexpected(
          fault(OutgoingFault::tls, Step::connecting,
                fmt::format("the name {} cannot be sent to {}", t.host, t.where)));
    // Without this check a valid certificate for some other host would pass. It must be set before
    // the handshake, which is when it is called.
    secure->set_verify_callback(ssl::host_name_verification(t.host));
    auto [shake] = co_await secure->async_handshake(ssl::stream_base::client, use_tuple);
    if (shake == beast::error::timeout)
      co_return std::unexpected(
          s->late(Step::connecting, "did not make a secure connection", s->limits.connect));
    if (shake)
      co_return std::unexpected(fault(
          OutgoingFault::tls, Step::connecting,
          fmt::format("the secure connection to {} failed ({})", t.where, shake.message()), shake));
  }

  auto request = request_of(t, r);
  s->arm(s->limits.idle);
  boost::system::error_code wec;
  if (auto* secure = std::get_if<TlsStream>(&s->stream))
    wec = co_await write_request(*secure, request);
  else
    wec = co_await write_request(std::get<beast::tcp_stream>(s->stream), request);
  // A passed limit has closed the connection; any other broken write may follow an answer that
  // the server sent before it stopped reading, which says more than the write's error.
  if (wec == beast::error::timeout)
    co_return std::unexpected(s->late(Step::sending, "took no request", s->limits.idle));
  // Kept for later: the write's error is reported only if reading the head fails as well.
  const auto broken_write = [&] {
    return fault(is_refusal(wec) ? OutgoingFault::refused : OutgoingFault::broken, Step::sending,
                 fmt::format("the call to {} broke ({})", t.where, wec.message()), wec);
  };

  // Lives in State and not in this coroutine, because the body readers go on with it after the
  // return.
  auto& parser = s->parser.emplace();
  parser.header_limit(kHeadMost);
  parser.body_limit(s->limits.most);
  // An answer to HEAD may name a length but has no body; without this the parser would wait for
  // bytes that never come.
  if (request.method() == http::verb::head) parser.skip(true);
  s->arm(s->limits.idle);
  boost::system::error_code hec;
  if (auto* secure = std::get_if<TlsStream>(&s->stream))
    hec = co_await read_head(*secure, s->buffer, parser);
  else
    hec = co_await read_head(std::get<beast::tcp_stream>(s->stream), s->buffer, parser);
  // Checked first, as the write's error came before the head's. If the write broke but a head was
  // read, the call goes on with that answer.
  if (hec && wec) co_return std::unexpected(broken_write());
  if (hec == beast::error::timeout)
    co_return std::unexpected(s->late(Step::head, "gave no answer", s->limits.idle));
  // A declared length is checked with the head: with a limit of 1000 bytes, "Content-Length: 5000"
  // fails here before any body is read.
  if (hec == http::error::body_limit || hec == http::error::header_limit)
    co_return std::unexpected(s->read_fault(Step::head, hec));
  if (hec)
    co_return std::unexpected(
        fault(is_refusal(hec) ? OutgoingFault::refused : OutgoingFault::broken, Step::head,
              fmt::format("{} gave no answer ({})", t.where, hec.message()), hec));

  const auto& message = parser.get();
  s->head.status = message.result_int();
  s->head.reason = std::string(message.reason());
  for (const auto& field : message) {
    std::string name(field.name_string());
    // Header names ignore case, and header() relies on this lower form. The parameter is an
    // unsigned char because tolower is undefined for negative values.
    std::ranges::transform(name, name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    s->head.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  // Set only when the head declares a length; a chunked answer has none.
  if (auto length = parser.content_length()) s->head.length = *length;
  co_return OutgoingCall(std::move(s));
}

asio::awaitable<Outgoing<OutgoingCall>> open_outgoing_following(OutgoingRequest request,
                                                                OutgoingRedirects redirects) {
  // Fixed once for all the hops, so that redirects cannot stretch the whole call's limit.
  const auto until =
      request.limits.whole ? std::optional(Clock::now() + *request.limits.whole) : std::nullopt;
  for (unsigned hop = 0;; ++hop) {
    std::string from = request.url;
    if (until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
      // With 10 s in all and 4 s spent, the next hop gets 6 s. A limit already used up becomes 1
      // ms, never zero or negative, so the hop ends by timing out.
      request.limits.whole = std::max(left, std::chrono::milliseconds(1));
    }
    // Passed as a copy: open_outgoing uses up the body, and a next hop needs the request again.
    auto call = co_await open_outgoing(request);
    if (!call) co_return call;
    const auto status = call->head().status;
    const std::string* location = call->head().header("location");
    // A redirect without a Location cannot be followed and is handed back as the answer.
    if (!is_redirect(status) || location == nullptr) co_return call;
    // The value is there, since open_outgoing has just parsed this same address.
    const std::string where = target_of(from).value().where;
    // With `most` at 3, three redirects are followed and the fourth fails; with 0 the first one
    // does.
    if (hop >= redirects.most) {
      auto e = fault(OutgoingFault::status, Step::head,
                     fmt::format("{} redirected more than {} times", where, redirects.most));
      e.status = status;
      co_return std::unexpected(std::move(e));
    }
    auto next = redirected(from, *location);
    // `https_only` is asked of the addresses redirected to, not of the first one.
    if (!next || (redirects.https_only && !next->starts_with("https://")))
      co_return std::unexpected(
          fault(OutgoingFault::address, Step::head,
                fmt::format("{} redirected to {}, which is {}", where, *location,
                            next ? "not an https:// address" : "no address")));
    request.url = std::move(*next);
  }
}

// Gives the head and body of whatever status came; telling success from failure is left to the
// caller.
asio::awaitable<Outgoing<OutgoingAnswer>> call_outgoing(OutgoingRequest request) {
  auto call = co_await open_outgoing(std::move(request));
  if (!call) co_return std::unexpected(call.error());
  auto body = co_await call->read_body();
  if (!body) co_return std::unexpected(body.error());
  co_return OutgoingAnswer{call->head(), std::move(*body)};
}

// Runs the call on an event loop of its own and holds the calling thread until it ends, so it
// needs no executor but would stall one it was called on.
Outgoing<OutgoingAnswer> call_outgoing_blocking(OutgoingRequest request) {
  asio::io_context io;
  std::optional<Outgoing<OutgoingAnswer>> outcome;
  // The handler writes to locals by reference, which holds because run() below returns only after
  // the work is over.
  asio::co_spawn(io, call_outgoing(std::move(request)),
                 [&](std::exception_ptr error, Outgoing<OutgoingAnswer> answer) {
                   if (!error) {
                     outcome = std::move(answer);
                     return;
                   }
                   // Rethrown to get at its text, so that a standard exception reaches the caller
                   // as an error value like the other failures.
                   try {
                     std::rethrow_exception(error);
                   } catch (const std::exception& e) {
                     outcome = std::unexpected(fault(OutgoingFault::broken, Step::preparing,
                                                     fmt::format("the call broke ({})", e.what())));
                   }
                 });
  io.run();
  if (!outcome)
    return std::unexpected(
        fault(OutgoingFault::broken, Step::preparing, "the call ended without an answer"));
  return std::move(*outcome);
}

}  // namespace tavrin::api
