// A device without the cluster log hands its administrators' changes to a computer.
#include "tavrin/service/people/phone_path.hpp"

#include <exception>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavrin/common/json.hpp"
#include "tavrin/consensus/state/signing.hpp"
#include "tavrin/service/log/presence.hpp"
#include "tavrin/service/people/people_change.hpp"
#include "tavrin/service/people/person_protocol.hpp"
#include "tavrin/service/people/token_asks.hpp"

namespace tavrin::service::people {

namespace asio = boost::asio;

namespace {

// Turns an administrator's change into one question and carries it to the organization's computers
// in turn. The device adds its own signed approval when the last admin view lets phones approve
// and the person's presence was confirmed recently; otherwise the change goes unsigned. Each call
// races a timer, and a computer that gives no answer is passed over for the next. The first answer
// received decides the outcome, whether it is done, waiting or refused.
constexpr std::int64_t kApprovalLastsMs = 540'000;
// In seconds, unlike the limit above: this is ten minutes, while 540'000 ms is nine.
constexpr std::uint64_t kPresenceLastsS = 600;
constexpr std::string_view kAskPrefix = "ask\n";
constexpr std::string_view kComputerRefused = "the computer refused the change";

// Takes the endpoint as a shared pointer by value, so the coroutine's frame keeps it alive while
// person_call works on a plain reference.
network::Task<std::optional<nlohmann::json>> ask_once(std::shared_ptr<network::Endpoint> endpoint,
                                                      NodeId node, std::string question) {
  auto answer = co_await person_call(*endpoint, node, std::move(question));
  if (!answer) co_return std::nullopt;
  co_return nlohmann::json(std::move(*answer));
}

network::Task<void> time_limit(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::use_awaitable);
}

// Whether the administrators' view that a computer last gave this device lets phones approve.
bool phones_approve(const PeopleParts& parts) {
  return parts.admin_view->with([](const std::optional<nlohmann::ordered_json>& view) {
    // Each missing or wrongly typed step counts as no, so a device that never received a view
    // sends its changes unsigned.
    if (!view || !view->is_object()) return false;
    auto methods = view->find("methods");
    if (methods == view->end() || !methods->is_object()) return false;
    auto phone = methods->find("phone");
    return phone != methods->end() && phone->is_boolean() && phone->get<bool>();
  });
}

bool presence_fresh(const std::filesystem::path& data, std::int64_t now_ms) {
  auto confirmed = log::presence_time(data);
  if (!confirmed) return false;
  // A confirmation time ahead of the clock wraps to a large age and counts as stale.
  const std::uint64_t age =
      static_cast<std::uint64_t>(now_ms / 1000) - static_cast<std::uint64_t>(*confirmed);
  // The limit itself still counts: confirmed at second 1'000, the presence is fresh at 1'600 and
  // stale at 1'601.
  return age <= kPresenceLastsS;
}

std::string asked_question(const PeopleParts& parts, const consensus::state::Change& change) {
  const std::int64_t now_ms = log::now_unix_ms();
  json::Writer w;
  w.begin_object();
  w.key("change");
  w.raw_value(consensus::state::change_json(change));
  if (phones_approve(parts) && presence_fresh(parts.device.data(), now_ms)) {
    // The clamp avoids signed overflow near the top of the range. Normally 1'000'000 becomes
    // 1'540'000.
    const std::int64_t until_ms =
        now_ms > INT64_MAX - kApprovalLastsMs ? INT64_MAX : now_ms + kApprovalLastsMs;
    // The signed text is made from the change and this same until_ms, so both must be sent exactly
    // as signed for the computer's check of the approval to succeed.
    const auto text = consensus::state::approval_text(change, until_ms);
    const auto signature = parts.key->sign(text);
    w.key("until_ms");
    w.i64(until_ms);
    w.key("signature");
    w.bytes(signature);
  }
  w.end_object();
  // answer_phone_question looks for this exact prefix and reads everything after it as JSON.
  return std::string(kAskPrefix) + w.take();
}

}  // namespace

bool is_computer(std::uint32_t platform) {
  return platform == v1::PLATFORM_LINUX || platform == v1::PLATFORM_WINDOWS ||
         platform == v1::PLATFORM_MACOS;
}

// Leaves out this device, members the device table does not know and platforms that are not
// computers. Without a member set the list is empty, and submit_from_phone then reports that no
// computer answers.
std::vector<NodeId> organization_computers(const PeopleParts& parts) {
  const auto devices = parts.devices->copy();
  std::vector<NodeId> computers;
  if (!parts.peers.members()) return computers;
  for (const NodeId& id : network::list_member_set(*parts.peers.members())) {
    if (id == parts.device.id()) continue;
    auto it = devices.find(id);
    if (it != devices.end() && is_computer(static_cast<std::uint32_t>(it->second.platform)))
      computers.push_back(id);
  }
  return computers;
}

network::Task<std::optional<nlohmann::json>> call_computer(
    std::shared_ptr<network::Endpoint> endpoint, NodeId node, std::string question,
    std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  if (!endpoint) co_return std::nullopt;
  try {
    // The operator returns the side that finishes first and cancels the other. Index 0 is the
    // question and index 1 the timer, so any other index means the time ran out.
    auto raced =
        co_await (ask_once(std::move(endpoint), node, std::move(question)) || time_limit(limit));
    if (raced.index() != 0) co_return std::nullopt;
    co_return std::move(std::get<0>(raced));
  } catch (const asio::multiple_exceptions& e) {
    std::rethrow_exception(e.first_exception());  // both were cancelled: the caller stopped
  }
}

// The unnamed flag is the caller's check_presence. It has no effect on this path, where presence
// only decides whether the question carries a signature.
network::Task<std::optional<Error>> submit_from_phone(PeopleParts parts,
                                                      consensus::state::Change change, bool) {
  const auto precondition = [](std::string_view sentence) {
    return Error(ErrorKind::Precondition, std::string(sentence));
  };
  // Built once before the loop, so each computer asked gets the same text with the same until_ms.
  const std::string question = asked_question(parts, change);
  for (const NodeId& computer : organization_computers(parts)) {
    auto answer =
        co_await call_computer(parts.peers.endpoint(), computer, question, kComputerAnswersWithin);
    if (!answer) continue;
    if (!answer->is_object()) co_return precondition(kComputerRefused);
    // Comparing with the JSON value true also covers wrong types: a text or a number under "ok" is
    // not equal and falls through to the checks below.
    if (auto ok = answer->find("ok"); ok != answer->end() && *ok == true) co_return std::nullopt;
    if (auto waiting = answer->find("waiting"); waiting != answer->end() && *waiting == true)
      co_return Error(ErrorKind::Pending, std::string(people::kWaitingForKey));
    // A refusal keeps the kind the computer gave it; an older computer's names none.
    if (auto refused = refusal_in(*answer))
      co_return Error(refused->kind.value_or(ErrorKind::Precondition),
                      std::move(refused->sentence));
    // An object with neither a result nor a readable refusal still ends the search, as the
    // computer did answer.
    co_return precondition(kComputerRefused);
  }
  co_return precondition(kNoComputerAnswers);
}

}  // namespace tavrin::service::people
