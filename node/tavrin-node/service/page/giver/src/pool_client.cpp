// The client of the pool node's control API and the budget push.
#include "tavrin/service/page/giver/pool_client.hpp"

#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavrin/api/outgoing.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/service/page/giver/pool_node.hpp"
#include "tavrin/service/page/giver/settings.hpp"

namespace tavrin::service::page::giver {
namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

// Turns giver actions into HTTP POSTs to the pool node and keeps the pool node's budget in step
// with the saved settings. The status, join and budget calls each encode a protobuf request, pass
// it through call_pool_node and decode the answer, so address checks, limits and refusal texts
// live in one place. The push loop takes the address from the process-wide slot and the budget
// from the settings file at each tick. It remembers the last accepted budget in its own frame, so
// an unchanged budget costs no call.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t kAnswerMost = 16u << 20;
constexpr std::string_view kRefused = "the giver refused";

// "host:port" split at its last colon.
std::pair<std::string, std::string> host_and_port(const std::string& api) {
  // The last colon is the separator because an IPv6 host holds colons itself: "[::1]:7601" gives
  // "::1" and "7601", the brackets dropped so that make_address can read the host.
  const auto colon = api.rfind(':');
  if (colon == std::string::npos) return {api, "80"};
  std::string host = api.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return {host, api.substr(colon + 1)};
}

template <class Message>
Result<void> decoded_as(const std::string& bytes) {
  // The decoded message is dropped: only whether the bytes decode matters to the callers, which
  // return no value.
  auto decoded = Message::decode(as_bytes(bytes));
  if (!decoded) return fail(decoded.error().message());
  return {};
}

bool same_budget(const v1::Budget& a, const v1::Budget& b) {
  // The sizes are compared first so that the index below stays within both lists. Windows are
  // compared in order, so the same windows in another order count as a change.
  if (a.hours.size() != b.hours.size()) return false;
  for (std::size_t i = 0; i < a.hours.size(); ++i)
    if (a.hours[i].start_minute != b.hours[i].start_minute ||
        a.hours[i].end_minute != b.hours[i].end_minute ||
        a.hours[i].weekdays != b.hours[i].weekdays)
      return false;
  return a.memory_bytes == b.memory_bytes && a.cpu_cores == b.cpu_cores &&
         a.gpu_share == b.gpu_share && a.paused == b.paused && a.keep_gpu == b.keep_gpu &&
         a.hold_gpu == b.hold_gpu;
}

}  // namespace

asio::awaitable<Result<std::string>> call_pool_node(std::string api, std::string method,
                                                    std::string body) {
  // The pool node listens on an address of this computer: no name is looked up.
  const auto [host, port] = host_and_port(api);
  boost::system::error_code ec;
  // Only a literal IP address passes; "localhost" ends here with the parser's error text.
  asio::ip::make_address(host, ec);
  if (ec) co_return fail(ec.message());
  std::uint16_t number = 0;
  // The number itself is not used further, since the URL takes the address as given. An empty port
  // or one beyond 65535, such as "70000", fails here before a request is built.
  if (std::from_chars(port.data(), port.data() + port.size(), number).ec != std::errc{})
    co_return fail("the giver's address has no port");
  api::OutgoingRequest request;
  request.method = "POST";
  request.url = "http://" + api + "/tavrin.v1.ClusterService/" + method;
  request.headers = {{"Content-Type", "application/proto"}, {"connect-protocol-version", "1"}};
  request.body = std::move(body);
  request.limits = {kPoolCallLimit, kPoolCallLimit, kPoolCallLimit, kAnswerMost};
  auto answer = co_await api::call_outgoing(std::move(request));
  if (!answer) co_return std::unexpected(answer.error().error());
  if (answer->head.success()) co_return std::move(answer->body);
  // Parsing without exceptions gives a discarded value for a body that is not JSON, which is no
  // object and so falls through to the general refusal.
  auto refusal = Json::parse(answer->body, nullptr, false);
  if (refusal.is_object()) {
    auto message = refusal.find("message");
    if (message != refusal.end() && message->is_string())
      co_return fail(message->get<std::string>());
  }
  co_return fail(std::string(kRefused));
}

asio::awaitable<PoolStatus> pool_status(std::string api) {
  // The empty body is a valid request: a protobuf message with no fields set encodes to zero
  // bytes.
  auto answer = co_await call_pool_node(std::move(api), "GetCluster", {});
  if (!answer) co_return PoolStatus{};
  auto decoded = v1::GetClusterResponse::decode(as_bytes(*answer));
  if (!decoded || !decoded->cluster || !decoded->cluster->this_node) co_return PoolStatus{};
  const auto& key = decoded->cluster->this_node->ed25519_public_key;
  // Only a 32-byte key counts as a running node, which is what makes the 64 digits of
  // PoolStatus::key hold.
  if (key.size() != 32) co_return PoolStatus{};
  co_return PoolStatus{true, hex_encode(key), decoded->cluster->id.has_value()};
}

// The request is held by reference, so the caller must keep it alive until the awaited call has
// encoded it.
asio::awaitable<Result<void>> join_pool(std::string api, const v1::JoinPoolRequest& request) {
  const Bytes encoded = request.encode_to_bytes();
  auto answer = co_await call_pool_node(std::move(api), "JoinPool",
                                        std::string(encoded.begin(), encoded.end()));
  if (!answer) co_return std::unexpected(answer.error());
  co_return decoded_as<v1::JoinPoolResponse>(*answer);
}

asio::awaitable<Result<void>> set_pool_budget(std::string api, const v1::Budget& budget) {
  v1::SetBudgetRequest request;
  request.budget = budget;
  const Bytes encoded = request.encode_to_bytes();
  auto answer = co_await call_pool_node(std::move(api), "SetBudget",
                                        std::string(encoded.begin(), encoded.end()));
  if (!answer) co_return std::unexpected(answer.error());
  co_return decoded_as<v1::SetBudgetResponse>(*answer);
}

asio::awaitable<void> push_giver_budget(std::filesystem::path data_dir) {
  auto executor = co_await asio::this_coro::executor;
  // The timer starts already expired, so the first push is tried at once rather than after ten
  // seconds.
  asio::steady_timer ticker(executor, std::chrono::steady_clock::now());
  std::optional<v1::Budget> accepted;
  for (;;) {
    auto [ec] = co_await ticker.async_wait(use_tuple);
    if (ec) co_return;  // cancelled: the service stops
    // A tick that fell due during a call comes at once after it.
    ticker.expires_at(std::max(ticker.expiry() + kPushPeriod, std::chrono::steady_clock::now()));
    auto slot = giver_settings();
    if (!slot) continue;
    if (!pool_node_running(*slot)) {
      // What a stopped pool node accepted says nothing about the next one, so the next one seen
      // running here is sent the budget even when it has not changed.
      accepted.reset();
      continue;
    }
    v1::Budget budget = giver_budget(data_dir);
    if (accepted && same_budget(*accepted, budget)) continue;
    // Only a successful call is remembered; after a failure the budget still differs and the next
    // tick sends it again.
    if (co_await set_pool_budget(slot->addresses().api, budget)) accepted = std::move(budget);
  }
}

std::string hex_encode(const Bytes& bytes) { return to_hex(bytes); }

std::optional<Bytes> hex_decode(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return from_hex(trim_unicode(value.get_ref<const std::string&>()));
}

}  // namespace tavrin::service::page::giver
