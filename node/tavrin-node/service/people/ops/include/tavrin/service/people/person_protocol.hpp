#pragma once
// "tavrin/person/1": a member asks a computer about the person behind it (its standing) and, when
// that person is an administrator, about the cluster; a phone hands over its changes and its asks
// for tokens this way. One question per bidirectional stream (the asker writes it and finishes its
// side), answered with one compact JSON object. Only computers serve it.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "tavrin/common/error.hpp"
#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/consensus/state/records.hpp"
#include "tavrin/consensus/store/lmdb_store.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/router.hpp"
#include "tavrin/service/people/people_parts.hpp"
#include "tavrin/service/people/token_requests.hpp"
#include "tavrin/types/cluster_id.hpp"

namespace tavrin::service::people {

inline constexpr std::size_t kQuestionLimit = 65'536;  // longer questions count as the empty one
inline constexpr std::size_t kAnswerLimit = 262'144;
inline constexpr std::size_t kStandingLimit = 4'096;
inline constexpr std::string_view kComputerStarting = "the computer is starting";

// A JSON value as it came over the wire (keys in the order written).
using PersonAnswer = nlohmann::ordered_json;

// A computer's refusal as it crosses the wire: {"error": sentence, "kind": the kind's name}. The
// asking device answers by the kind; computers before it sent the sentence alone.
PersonAnswer refusal_answer(const Error& refused);

// The refusal in a computer's answer: its sentence, and its kind when the answer names one that
// this device knows; nothing when the answer holds no sentence.
struct AnswerRefusal {
  std::string sentence;
  std::optional<ErrorKind> kind;
};
std::optional<AnswerRefusal> refusal_in(const nlohmann::json& answer);

// The computer's side. Register it wrapped in `MembersOnly`. `people` gives the people's parts once
// the service has started; until then only the standing question is answered.
class PersonHandler : public network::ProtocolHandler {
 public:
  PersonHandler(std::shared_ptr<consensus::store::OpenedRaftStore> consensus,
                std::optional<ClusterId> cluster, PeopleSource people);
  network::Task<Result<void>> accept(network::Connection connection) override;
  // PersonHandler { consensus: .., cluster: Some(ClusterId(..)) or None, shared: .. }.
  std::string debug() const override;

 private:
  network::Task<std::string> answer(const std::string& caller, consensus::state::Agreed snapshot,
                                    const std::string& question);

  std::shared_ptr<consensus::store::OpenedRaftStore> consensus_;
  std::optional<ClusterId> cluster_;
  PeopleSource people_;
};

// The standing of `caller` (member id text) in `snapshot` at `now_ms`; the asked tokens come from
// `requests` when they are given.
consensus::state::Told standing_of(const consensus::state::Agreed& snapshot,
                                   std::string_view caller, std::int64_t now_ms,
                                   const std::optional<ClusterId>& cluster, OpenRequests* requests);

// The asking side. Each gives nothing on any failure (connecting, the stream, an answer over its
// limit or not JSON); timing out is the caller's business.
network::Task<std::optional<PersonAnswer>> person_call(network::Endpoint& endpoint, NodeId node,
                                                       std::string question);
network::Task<std::optional<PersonAnswer>> person_call_on(network::Connection& connection,
                                                          std::string question,
                                                          std::size_t limit = kAnswerLimit);

// The standing and, for an administrator (role exactly "admin"), the admin view, on one connection.
struct StandingAndView {
  std::optional<consensus::state::Told> told;
  std::optional<PersonAnswer> view;
};
network::Task<StandingAndView> ask_standing_and_view(network::Endpoint& endpoint, NodeId node);

}  // namespace tavrin::service::people
