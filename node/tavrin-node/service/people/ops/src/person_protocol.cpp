// "tavrin/person/1": the computer's answers and the asking side.
#include "tavrin/service/people/person_protocol.hpp"

#include <vector>

#include "tavrin/common/json_io.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/service/people/ids.hpp"
#include "tavrin/service/people/person_phone.hpp"
#include "tavrin/service/people/rights.hpp"
#include "tavrin/service/people/token_asks.hpp"
#include "tavrin/service/people/tokens.hpp"

namespace tavrin::service::people {

namespace {

// Reads a stream to its end; nothing when the read fails or more than `limit` bytes come.
network::Task<std::optional<std::string>> read_to_end(network::Stream& stream, std::size_t limit) {
  std::string out;
  std::vector<std::uint8_t> buffer(16'384);
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n) co_return std::nullopt;
    // Zero bytes mean the other side has finished writing, so this is the one way to a complete
    // text.
    if (*n == 0) co_return out;
    // Checked before appending, so out never grows past limit. With a limit of 10, 8 bytes held
    // and 2 more are accepted, while 3 more make 11 and drop the whole text.
    if (out.size() + *n > limit) co_return std::nullopt;
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

// The span only borrows the text, so the text must stay alive until the write that uses it has
// been awaited.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The refusal of a computer still starting: the sentence alone, which the asking device answers
// as a state that does not allow the question yet.
std::string error_text(std::string_view sentence) {
  nlohmann::ordered_json out;
  out["error"] = sentence;
  return out.dump();
}

// One question on a new stream of `connection`: the answer's text, or nothing.
network::Task<std::optional<std::string>> ask_text(network::Connection& connection,
                                                   std::string_view question, std::size_t limit) {
  auto stream = co_await connection.open_stream();
  if (!stream) co_return std::nullopt;
  if (!(co_await stream->write(bytes_of(question)))) co_return std::nullopt;
  // Finishing ends the question. The answering side reads to the end of the stream before it
  // answers, so without this both sides would wait for each other.
  if (!(co_await stream->finish())) co_return std::nullopt;
  co_return co_await read_to_end(*stream, limit);
}

std::optional<PersonAnswer> parse_answer(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // With exceptions off, text that is not JSON, the empty text included, gives a discarded value,
  // which counts as no answer. JSON of another shape passes, and the caller has to check it.
  auto value = PersonAnswer::parse(*text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

network::Task<Result<network::Connection>> connect_person(network::Endpoint& endpoint,
                                                          const NodeId& node) {
  network::NodeAddr addr{node, {}, {}};
  std::string alpn(network::kAlpnPerson);
  co_return co_await endpoint.connect(std::move(addr), std::move(alpn));
}

}  // namespace

// The sentence and the kind travel as two fields, so refusal_in on the asking side can rebuild the
// same class of error instead of guessing it from the words.
PersonAnswer refusal_answer(const Error& refused) {
  PersonAnswer out;
  out["error"] = refused.message;
  out["kind"] = kind_name(refused.kind);
  return out;
}

// Gives nothing for an answer that is not an object or has no text under "error", so the caller
// can tell a refusal from other answers. A missing kind leaves out.kind empty, which
// submit_from_phone turns into Precondition.
std::optional<AnswerRefusal> refusal_in(const nlohmann::json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto error = answer.find("error");
  if (error == answer.end() || !error->is_string()) return std::nullopt;
  AnswerRefusal out{error->get<std::string>(), std::nullopt};
  if (auto kind = answer.find("kind"); kind != answer.end() && kind->is_string())
    out.kind = kind_named(kind->get<std::string>());
  return out;
}

consensus::state::Told standing_of(const consensus::state::Agreed& snapshot,
                                   std::string_view caller, std::int64_t now_ms,
                                   const std::optional<ClusterId>& cluster,
                                   OpenRequests* requests) {
  consensus::state::Told told;
  const auto person = people::lookup_person(snapshot, caller, cluster);
  told.role = std::string(people::role_word(person.role));
  told.department = person.department;
  told.group = person.group;
  told.reserve = person.reserve;
  told.tokens_left =
      people::tokens_shown(people::tokens_left_milli(snapshot, caller, now_ms, cluster));
  // False both when there is no policy and when the policy does not let members earn; told.policy
  // below tells the two apart.
  told.earn = snapshot.policy && snapshot.policy->earn;
  told.policy = snapshot.policy.has_value();
  // The pointer is null when the people's parts are gone. The standing is still given then, with
  // the fields about an open ask left unset.
  if (requests) {
    // Newest first: the first one of the caller is its newest open ask.
    for (const auto& r : requests->token_requests(snapshot, now_ms)) {
      if (r.member != caller) continue;
      told.asked_tokens = r.tokens;
      told.asked_at_ms = r.at_ms;
      break;
    }
  }
  told.measure_since_ms = snapshot.measure_since_ms;
  return told;
}

PersonHandler::PersonHandler(std::shared_ptr<consensus::store::OpenedRaftStore> consensus,
                             std::optional<ClusterId> cluster, PeopleSource people)
    : consensus_(std::move(consensus)), cluster_(std::move(cluster)), people_(std::move(people)) {}

std::string PersonHandler::debug() const {
  // The store and the people's parts are shown by their kind alone: their contents are not a
  // log line's business.
  return std::string("PersonHandler { consensus: ") + (consensus_ ? "OpenedRaftStore" : "None") +
         ", cluster: " + (cluster_ ? "Some(" + cluster_->debug_text() + ")" : "None") +
         ", shared: " + (people_ ? "PeopleSource" : "None") + " }";
}

network::Task<Result<void>> PersonHandler::accept(network::Connection connection) {
  // The caller is the connection's remote identity, not something the question says, so a question
  // cannot name another member as its asker.
  const std::string caller = people::member_text(connection.remote_id());
  // One connection serves many questions, one stream each and one after another; the next stream
  // is accepted only when the current question is done. The loop ends when no further stream comes
  // or the caller is no longer a member.
  for (;;) {
    auto stream = co_await connection.accept_stream();
    if (!stream) break;
    // A copy of the agreed state for this question; the state machine's lock is held for the copy
    // only.
    consensus::state::Agreed snapshot = consensus_->store.current_machine().agreed;
    // Looked up again for each question, so a member removed while its connection is open gets no
    // answer to the next one.
    if (!snapshot.members.contains(caller)) {
      // Still in the live member set but no longer a member of the cluster: no answers.
      stream->reset();
      connection.close(network::kCloseNotMember, network::kNotMemberReason);
      break;
    }
    // An unreadable or oversized question is the empty one.
    std::string question = (co_await read_to_end(*stream, kQuestionLimit)).value_or(std::string());
    const std::string text = co_await answer(caller, std::move(snapshot), question);
    // A failed write does not end the loop. If the connection itself is gone, the next
    // accept_stream fails and ends it.
    if (co_await stream->write(bytes_of(text))) (void)co_await stream->finish();
  }
  co_return Result<void>{};
}

network::Task<std::string> PersonHandler::answer(const std::string& caller,
                                                 consensus::state::Agreed snapshot,
                                                 const std::string& question) {
  // Token questions start with a word and a line break, so "more" alone is not one of them and
  // goes on to answer_phone_question.
  const bool token_question = question.starts_with("more\n") || question.starts_with("dismiss\n");
  std::optional<PeopleParts> parts = people_();
  // The standing comes before the check for parts because it needs only the snapshot: a member
  // learns its role even while the people's parts are not there. An unreadable question arrives
  // here as the empty one and gets the standing too.
  if (!token_question && (question.empty() || question == "?")) {
    co_return json::to_json(standing_of(snapshot, caller, now_unix_ms(), cluster_,
                                        parts ? parts->requests.get() : nullptr));
  }
  if (!parts) co_return error_text(kComputerStarting);
  // Token questions are open to members of any role at this point, while answer_phone_question
  // turns away callers who are not administrators before it reads the question.
  if (token_question) co_return answer_token_question(*parts, snapshot, caller, question).dump();
  co_return (
      co_await answer_phone_question(std::move(*parts), caller, question, std::move(snapshot)))
      .dump();
}

network::Task<std::optional<PersonAnswer>> person_call_on(network::Connection& connection,
                                                          std::string question, std::size_t limit) {
  co_return parse_answer(co_await ask_text(connection, question, limit));
}

// Opens a connection for one question and closes it afterwards. A failed connection, a broken
// stream and an unreadable answer all come back as nothing. It sets no time limit of its own;
// call_computer races it against a timer.
network::Task<std::optional<PersonAnswer>> person_call(network::Endpoint& endpoint, NodeId node,
                                                       std::string question) {
  auto connection = co_await connect_person(endpoint, node);
  if (!connection) co_return std::nullopt;
  auto answer = co_await person_call_on(*connection, std::move(question));
  connection->close(0, "");
  co_return answer;
}

// Both questions use one connection, each on its own stream. The two results are independent: told
// can be set while view stays empty, because the device is no administrator or the second question
// failed.
network::Task<StandingAndView> ask_standing_and_view(network::Endpoint& endpoint, NodeId node) {
  StandingAndView out;
  auto connection = co_await connect_person(endpoint, node);
  if (!connection) co_return out;
  auto text = co_await ask_text(*connection, "?", kStandingLimit);
  if (text) {
    if (auto told = json::from_json<consensus::state::Told>(*text)) out.told = std::move(*told);
  }
  // The computer refuses the view to others, so the second question is spared unless the standing
  // just received says "admin".
  if (out.told && out.told->role == "admin")
    out.view = co_await person_call_on(*connection, "view");
  connection->close(0, "");
  co_return out;
}

}  // namespace tavrin::service::people
