// An administrator's phone asks a computer: the admin view, and changes the phone may approve
// itself.
#include "tavrin/service/people/person_phone.hpp"

#include "tavrin/common/json_io.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/consensus/state/change.hpp"
#include "tavrin/service/log/checks.hpp"
#include "tavrin/service/people/admin_view.hpp"
#include "tavrin/service/people/people_change.hpp"
#include "tavrin/service/people/person_protocol.hpp"
#include "tavrin/service/people/rights.hpp"

namespace tavrin::service::people {

namespace cs = consensus::state;

namespace {

nlohmann::ordered_json refusal(const Error& refused) { return refusal_answer(refused); }
nlohmann::ordered_json phone_unmet(std::string_view sentence) {
  return refusal(Error(ErrorKind::Precondition, std::string(sentence)));
}

// The name under which the device table knows the caller, for the key app's list.
std::string asker_name(const PeopleParts& parts, std::string_view caller) {
  std::string name = parts.devices->with([&](const auto& devices) -> std::string {
    for (const auto& [id, info] : devices)
      if (id.text() == caller) return info.name;
    return {};
  });
  return name.empty() ? std::string(kUnnamedPhone) : name;
}

}  // namespace

network::Task<nlohmann::ordered_json> answer_phone_question(PeopleParts parts, std::string caller,
                                                            std::string question,
                                                            cs::Agreed snapshot) {
  const std::optional<ClusterId> cluster = parts.device.cluster();
  // 1. Administrators only, whatever the question.
  if (!people::is_admin(snapshot, caller, cluster))
    co_return refusal(Error(ErrorKind::Forbidden, std::string(kOnlyAdminPhone)));
  const std::int64_t now_ms = now_unix_ms();
  // 2. The admin view.
  if (question == "view") co_return admin_view(parts, snapshot, now_ms);
  // 3. A change the phone asks for.
  constexpr std::string_view kAsk = "ask\n";
  if (!question.starts_with(kAsk)) co_return phone_unmet(kNoSuchQuestion);
  auto asked = json::from_json<cs::Asked>(std::string_view(question).substr(kAsk.size()));
  if (!asked) co_return phone_unmet(kNoSuchQuestion);
  const cs::Change& change = asked->change;
  if (change.get<cs::change::Approved>()) co_return phone_unmet(kChangeNotApproval);
  if (auto refused = log::check_change(snapshot, change, cluster)) co_return refusal(*refused);
  if (snapshot.approvers.empty()) co_return phone_unmet(kNoKeyEnrolled);
  // 4. The phone's own approval decides an everyday change when the approval methods let it.
  if (asked->until_ms && asked->signature && parts.log.runs_raft() &&
      people::check_approver(snapshot, caller, change, *asked->until_ms, *asked->signature, now_ms,
                             cluster) == people::ApprovalSource::AdminDevice &&
      people::within_daily_tokens(snapshot, change, now_ms, cluster)) {
    cs::Change approved = cs::make_approved(change, caller, *asked->until_ms, *asked->signature);
    auto written = co_await parts.log.submit_change(std::move(approved));
    if (written) co_return phone_unmet(*written);
    nlohmann::ordered_json ok;
    ok["ok"] = true;
    co_return ok;
  }
  // 5. Everything else waits for a key app.
  const Error queued =
      people::queue_for_approval(*parts.waiting, change, asker_name(parts, caller));
  if (!queued.is(ErrorKind::Pending)) co_return refusal(queued);
  nlohmann::ordered_json waiting;
  waiting["message"] = queued.message;
  waiting["waiting"] = true;
  co_return waiting;
}

}  // namespace tavrin::service::people
