#pragma once
// The node's HTTP servers as their handlers see them: a request read whole with the address of
// the peer that sent it and the values the access guard set for it, an answer written whole or
// streamed chunk by chunk, handlers, layers around handlers, and routers that pick a handler by
// method and path.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

namespace tavrin::api {

namespace http = boost::beast::http;

// What the access guard decided about the caller, for the handlers behind it.
struct Caller {
  // The request came from this computer, with a local Host and Origin.
  bool is_local = false;
  // The key the caller presented and the name of the cluster key it matched.
  std::optional<std::string> api_key;
  std::optional<std::string> key_name;
  // That key's SHA-256 in lower-case hexadecimal, never its text.
  std::optional<std::string> key_hash;
};

// A model-serving request's entry in the node's usage accounts, set by the usage counting for the
// handlers behind it: the pair the statistics count it under, and its id in the recent list.
struct UsageTicket {
  std::string endpoint;
  std::string agent;
  std::uint64_t id = 0;
  std::int64_t arrived_ms = 0;
};

// A request's body kept in a file instead of in memory; the file goes when the last holder lets
// it go (a handler that keeps it moves it away first).
class BodyFile {
 public:
  explicit BodyFile(std::filesystem::path path) : path_(std::move(path)) {}
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;
  ~BodyFile();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Request {
  http::request<http::string_body> message;
  // The body when the route keeps bodies in files (the message's body is empty then).
  std::shared_ptr<const BodyFile> body_file;
  boost::asio::ip::tcp::endpoint peer;
  // The route's path parameter by its name ("name" for "/updates/{name}").
  std::map<std::string, std::string, std::less<>> params;
  Caller caller;
  // None outside the model-serving routes.
  std::shared_ptr<const UsageTicket> usage;

  std::string_view header(std::string_view name) const {
    auto it = message.find(name);
    return it == message.end() ? std::string_view{}
                               : std::string_view(it->value().data(), it->value().size());
  }
};

// The next chunk of a streamed body, or none at its end. The server asks for a chunk only once
// the connection has taken the one before; a client that went away drops the stream.
using BodyChunks = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is streamed from it and `body` is not sent.
  BodyChunks stream;
  // The streamed body's length when it is known: it goes out with Content-Length instead of in
  // chunks, and a stream that ends before it or runs past it ends the connection.
  std::optional<std::uint64_t> stream_length;
  // Awaited before a streamed answer's head is written, while the peer is watched (a peer that goes
  // away drops the answer): a response it gives goes out instead, whole. A stream whose first
  // step may still refuse the request (a prompt longer than the model's context) answers that
  // refusal with its own status instead of a 200 whose body says it failed.
  std::function<boost::asio::awaitable<std::optional<Response>>()> opening;

  static Response text(unsigned status, std::string content_type, std::string body) {
    Response r;
    r.status = status;
    r.headers.emplace_back("content-type", std::move(content_type));
    r.body = std::move(body);
    return r;
  }
  std::string_view header(std::string_view name) const;
};

// Where a route keeps its bodies as they arrive, for uploads far larger than memory should hold,
// and the check of their first bytes: given the first `head_bytes` (or the whole body when it is
// shorter), the text of a refusal (400), or none.
struct BodyToFile {
  std::filesystem::path folder;
  std::size_t head_bytes = 0;
  std::function<std::optional<std::string>(std::string_view)> check_head;
  // Where the route puts a body itself, decided on the request's head before any of the body is
  // read (the head's checks have passed): the path of a file that the server makes new there
  // (never one that exists, never through a link), or the answer that refuses the request. None: a
  // file of the server's own in `folder`.
  std::function<std::variant<std::filesystem::path, Response>(const Request&)> place;
  // The answer when that file cannot be made (none: 507).
  std::function<Response()> unmade;
  // The answer to a body that did not come whole, its framing broken or a write to its file failed
  // (`why` says which); none: the server's own refusals.
  std::function<Response(std::string_view why)> broken;
};

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;
// Wraps a handler: the usage counting, for one.
using Layer = std::function<Handler(Handler)>;
// Decides on a request from its head alone, before any of its body is read: none admits it (the
// check may note in the request what it decided, the caller for one), an answer refuses it. The
// server sends a refusal and closes the connection without reading the body, so that a caller
// who may not call costs the node no memory for what it sends.
using HeadCheck = std::function<boost::asio::awaitable<std::optional<Response>>(Request&)>;

// The answer the server gives, in a route's own error shape, when it refuses a request of that
// route itself (a body over the limit, one that does not read): a status and a sentence in.
using RefusalForm = std::function<Response(unsigned status, std::string_view message)>;

// The request-body limit where a router sets none.
inline constexpr std::uint64_t kDefaultBodyLimit = 2'097'152;
// A route's limit when it switches the server's limit off.
inline constexpr std::uint64_t kNoBodyLimit = std::numeric_limits<std::uint64_t>::max();

// Routes by method and path; a path may hold parameter segments, "/updates/{name}", each one
// whole segment.
class Router {
 public:
  struct Route {
    http::verb method;
    std::string path;
    Handler handler;
    std::optional<std::uint64_t> body_limit;  // none: the router's
    // Run on the head in this order, before the body is read.
    std::vector<HeadCheck> checks = {};
    // None: the body is read into memory.
    std::shared_ptr<const BodyToFile> to_file = {};
    // None: the server's refusals are plain text.
    RefusalForm refusal_form = {};
  };

  // Adds a route; `body_limit` overrides the router's for it (kNoBodyLimit switches it off).
  Router& route(http::verb method, std::string path, Handler handler,
                std::optional<std::uint64_t> body_limit = std::nullopt);
  // Adds a route as it is described.
  Router& route(Route route);
  // What answers a request that no route matches (none: 404 with an empty body).
  Router& fallback(Handler handler);
  // Takes the other router's routes (and its fallback, when this one has none).
  Router& merge(Router other);
  // Wraps every route added so far; `and_fallback` wraps the fallback too, and the router's own
  // 404 and 405 answers, so that an outer guard speaks before they tell what exists.
  Router& layer(const Layer& layer, bool and_fallback = false);
  // Puts a check of the head before every route added so far (and before the fallback and the
  // router's own answers with `and_fallback`); a check added later runs first.
  Router& check_heads(const HeadCheck& check, bool and_fallback = false);
  Router& body_limit(std::uint64_t limit);
  // The shape of the server's own refusals of every route added so far.
  Router& refusal_form(const RefusalForm& form);

  // The handler for a request's method and target (path and query), its body limit, and the path
  // parameter, decided from the request line before the body is read. A path with no route of
  // that method but a route of another gets 405; no route at all the fallback, else 404.
  struct Match {
    Handler handler;
    std::uint64_t body_limit = kDefaultBodyLimit;
    std::map<std::string, std::string, std::less<>> params;
    // The checks of the head, in the order they run.
    std::vector<HeadCheck> checks;
    std::shared_ptr<const BodyToFile> to_file;
    RefusalForm refusal_form = {};
  };
  Match match(http::verb method, std::string_view target) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
  Handler fallback_;
  // None: kDefaultBodyLimit. A merged router's own limit goes with its routes and fallback.
  std::optional<std::uint64_t> body_limit_;
  std::optional<std::uint64_t> fallback_body_limit_;
  // The layers that wrapped the fallback too; they wrap the router's own 404 and 405 answers.
  std::vector<Layer> own_answer_layers_;
  // The same for the checks of the head, in the order they were added.
  std::vector<HeadCheck> fallback_checks_;
  std::vector<HeadCheck> own_answer_checks_;
};

}  // namespace tavrin::api
