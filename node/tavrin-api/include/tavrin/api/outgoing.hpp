#pragma once
// The node's one client for its own calls to other servers (the maker's centre, the hub, a giver's
// pool node, the update channels): one HTTP/1.1 exchange per connection to an "https://" or
// "http://" address, the server's certificate and name checked against this system's authorities
// and a CA file the caller names, a limit on connecting, one on every read and write (a server that
// accepts a call and then falls silent ends it) and one on the whole call, and a cap on the
// answer's bytes that refuses a longer answer before room is made for it. The answer's head comes
// first; its body is then read whole, streamed to a file, or left unread. A server that answers
// before it has taken the whole request (a refusal of its size) is heard though the sending broke.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "tavrin/common/error.hpp"

namespace tavrin::api {

// What went wrong, for callers that branch on it.
enum class OutgoingFault : std::uint8_t {
  address,      // the address is no http:// or https:// one, or names no host
  authorities,  // the CA file cannot be read
  not_found,    // the host's name does not resolve
  refused,      // no connection: refused, unreachable, reset before the answer
  timed_out,    // a limit passed first
  tls,          // the secure connection failed: the certificate, its name, the handshake
  too_large,    // the answer is over the cap
  status,       // the answer's status is no success where the caller needs one
  broken,       // the connection broke midway or the answer is no HTTP
  file,         // the download's file cannot be written
};

// Where the call was when it failed.
enum class OutgoingStep : std::uint8_t {
  preparing,   // reading the address and the authorities
  connecting,  // resolving, connecting, the secure connection's handshake
  sending,     // writing the request (and no answer came after it broke)
  head,        // waiting for the answer's head, redirects included
  body,        // reading the answer's body
};

struct OutgoingError {
  OutgoingFault fault = OutgoingFault::broken;
  std::string message;  // a sentence naming the server, the cause in parentheses
  unsigned status = 0;  // the answer's status, for `status`
  OutgoingStep step = OutgoingStep::preparing;
  // What the system or the HTTP parser said, for callers with texts of their own; none when the
  // client itself ended the call (a redirect it does not follow, a body read twice).
  boost::system::error_code cause;
  ErrorKind kind() const;
  Error error() const { return Error(kind(), message); }
};

template <class T>
using Outgoing = std::expected<T, OutgoingError>;

struct OutgoingLimits {
  std::chrono::milliseconds connect{15'000};       // resolving, connecting and the TLS handshake
  std::chrono::milliseconds idle{60'000};          // each write and read of the exchange
  std::optional<std::chrono::milliseconds> whole;  // the whole call, when it has a limit
  std::uint64_t most = 16u << 20;                  // the answer's body, in bytes
};

struct OutgoingRequest {
  std::string method = "GET";  // as the request line writes it
  std::string url;             // "https://host[:port]/path?query", used as it stands
  // Sent in this order after "Host" (the address's host and port as it writes them).
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // none: no body; a POST or PUT without one sends a length of 0
  std::filesystem::path ca_file;    // a PEM file trusted beside the system's (empty: none)
  OutgoingLimits limits;
};

// The answer's head.
struct OutgoingHead {
  unsigned status = 0;
  std::string reason;  // the status line's words after the number, as they came
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::optional<std::uint64_t> length;                       // its Content-Length
  bool success() const { return status >= 200 && status <= 299; }
  // The first value of the header named `lower_name`.
  const std::string* header(std::string_view lower_name) const;
};

struct OutgoingAnswer {
  OutgoingHead head;
  std::string body;
};

// Bytes of the body written so far, and the whole length when the server said it.
using OutgoingProgress = std::function<void(std::uint64_t done, std::optional<std::uint64_t> of)>;

// One exchange whose head has come; its body is read by at most one of the calls below, and the
// connection closes when it ends.
class OutgoingCall {
 public:
  struct State;
  explicit OutgoingCall(std::unique_ptr<State> state);
  OutgoingCall(OutgoingCall&&) noexcept;
  OutgoingCall& operator=(OutgoingCall&&) noexcept;
  ~OutgoingCall();

  const OutgoingHead& head() const;
  // Nothing when the status is a success; a `status` fault naming it otherwise.
  Outgoing<void> success() const;
  // The body whole, to at most the limits' `most` bytes.
  boost::asio::awaitable<Outgoing<std::string>> read_body();
  // The body appended to `file` (made when missing; `truncate` empties it first) as it comes,
  // with `progress` after each piece; the bytes written. A failure keeps what was written.
  boost::asio::awaitable<Outgoing<std::uint64_t>> body_to_file(std::filesystem::path file,
                                                               bool truncate,
                                                               OutgoingProgress progress = {});

 private:
  std::unique_ptr<State> s_;
};

// Connects, sends the request and reads the answer's head.
boost::asio::awaitable<Outgoing<OutgoingCall>> open_outgoing(OutgoingRequest request);
// Whether an answer of this status sends the caller to its Location (301, 302, 303, 307, 308).
bool is_redirect(unsigned status);
// Where a redirect's location leads from the address `from`, made absolute; none when either does
// not read as an address.
std::optional<std::string> redirected(const std::string& from, const std::string& location);

// How redirects are followed.
struct OutgoingRedirects {
  unsigned most = 10;       // redirects followed before the call gives up
  bool https_only = false;  // a redirect to any other scheme ends the call
};
// As `open_outgoing`, with the answers of status 301, 302, 303, 307 and 308 that name a Location
// followed: the same request goes to each address in turn, so it suits a GET or a HEAD that
// carries no credentials. The whole call's limit covers every address.
boost::asio::awaitable<Outgoing<OutgoingCall>> open_outgoing_following(
    OutgoingRequest request, OutgoingRedirects redirects = {});
// The whole exchange: the head and the body read whole, whatever the status.
boost::asio::awaitable<Outgoing<OutgoingAnswer>> call_outgoing(OutgoingRequest request);
// The same for a caller without an event loop: runs on one of its own until the call ends.
Outgoing<OutgoingAnswer> call_outgoing_blocking(OutgoingRequest request);

}  // namespace tavrin::api
