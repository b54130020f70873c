// Asks for more tokens and leaving requests for later, on a computer (its own list of open
// requests) and on a device without the cluster log (through every computer).
#include "tavrin/service/people/token_asks.hpp"

#include <utility>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/json.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/service/log/presence.hpp"
#include "tavrin/service/people/person_phone.hpp"
#include "tavrin/service/people/person_protocol.hpp"
#include "tavrin/service/people/phone_path.hpp"
#include "tavrin/service/people/refusal.hpp"
#include "tavrin/service/people/rights.hpp"

namespace tavrin::service::people {

namespace {

constexpr std::string_view kNoTokens = "this cluster counts no tokens: there is nothing to ask for";
constexpr std::string_view kOnlyAdminLeaves = "only an admin leaves a request for later";
constexpr std::string_view kOnlyAdministratorLeaves =
    "only an administrator leaves a request for later";
constexpr std::string_view kNamesNoMember = "the request names no member";
constexpr std::string_view kComputerRefusedAsk = "the computer refused";

// The asks' refusals as the control API has answered them: a right the caller lacks, and the rest
// (a request out of bounds among them) a state that does not allow it.
Refusal ask_forbidden(std::string_view text) {
  return Refusal{std::string(text), RefusalKind::permission_denied};
}
Refusal ask_unmet(std::string text) {
  return Refusal{std::move(text), RefusalKind::failed_precondition};
}

nlohmann::ordered_json ok_answer() { return nlohmann::ordered_json{{"ok", true}}; }
nlohmann::ordered_json error_answer(std::string_view sentence,
                                    ErrorKind kind = ErrorKind::Precondition) {
  return refusal_answer(Error(kind, std::string(sentence)));
}

// A computer's refusal as this device answers it: by the kind the computer named, else `otherwise`.
Refusal computer_refusal(ComputersAnswer said, Refusal otherwise) {
  if (!said.kind) return otherwise;
  return Refusal{std::move(said.sentence), api::api_error_kind(*said.kind)};
}

// Adds an ask to this computer's open requests; the sentence when it is refused.
std::optional<std::string> add_request(OpenRequests& requests, std::string member,
                                       std::uint64_t tokens, std::string reason) {
  auto added = requests.add(
      people::Request{std::move(member), tokens, std::move(reason), log::now_unix_ms()});
  if (!added) return added.error().message;
  return std::nullopt;
}

struct More {
  std::uint64_t tokens = 0;
  std::string reason;
};

// The JSON object of a "more" question: "tokens" and "reason" required, other members passed over.
std::optional<More> read_more(std::string_view text) {
  json::Reader r(text);
  if (!r.begin_object("an object")) return std::nullopt;
  More more;
  bool tokens = false, reason = false;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::nullopt;
    if (!*key) break;
    if (**key == "tokens" && !tokens) {
      auto v = r.u64();
      if (!v) return std::nullopt;
      more.tokens = *v;
      tokens = true;
    } else if (**key == "reason" && !reason) {
      auto v = r.string();
      if (!v) return std::nullopt;
      more.reason = std::move(*v);
      reason = true;
    } else if (!r.skip_value()) {
      return std::nullopt;
    }
  }
  if (!r.finish() || !tokens || !reason) return std::nullopt;
  return more;
}

}  // namespace

std::string clean_reason(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = utf8_scalar_at(text, i, cp);
    if (is_control_character(cp))
      out.push_back(' ');
    else
      out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::expected<std::string, std::string> check_token_ask(std::uint64_t tokens,
                                                        std::string_view reason) {
  if (tokens == 0) return std::unexpected(std::string("ask for some tokens"));
  if (tokens > kMostTokensAsked)
    return std::unexpected(std::string("ask for 10 000 000 tokens at most"));
  std::string cleaned = clean_reason(trim_unicode(reason));
  if (count_characters(cleaned).first > kLongestReason)
    return std::unexpected(std::string("a reason is 200 characters at most"));
  return cleaned;
}

boost::asio::awaitable<api::Answer<v1::AskForMoreResponse>> ask_for_more(
    PeopleParts parts, v1::AskForMoreRequest request) {
  auto reason = check_token_ask(request.tokens, request.reason);
  if (!reason) co_return std::unexpected(ask_unmet(std::move(reason.error())));
  if (const auto agreed = parts.log.agreed()) {
    if (!agreed->policy) co_return std::unexpected(ask_unmet(std::string(kNoTokens)));
    if (auto refused = add_request(*parts.requests, to_hex(parts.device.id().bytes), request.tokens,
                                   std::move(*reason)))
      co_return std::unexpected(ask_unmet(std::move(*refused)));
    co_return v1::AskForMoreResponse{};
  }
  json::Writer w;
  w.begin_object();
  w.key("tokens");
  w.u64(request.tokens);
  w.key("reason");
  w.string(*reason);
  w.end_object();
  auto said = co_await ask_each_computer(std::move(parts), std::string(kMorePrefix) + w.take());
  switch (said.outcome) {
    case ComputersAnswer::Outcome::taken: co_return v1::AskForMoreResponse{};
    case ComputersAnswer::Outcome::refused:
      co_return std::unexpected(computer_refusal(said, ask_unmet(said.sentence)));
    case ComputersAnswer::Outcome::unanswered: break;
  }
  co_return std::unexpected(ask_unmet(std::string(kNoComputerAnswers)));
}

boost::asio::awaitable<api::Answer<v1::DismissRequestResponse>> dismiss_request(
    PeopleParts parts, v1::DismissRequestRequest request) {
  if (!request.member || request.member->ed25519_public_key.size() != 32)
    co_return std::unexpected(Refusal{std::string(kNamesNoMember), RefusalKind::invalid_argument});
  const std::string hex = to_hex(request.member->ed25519_public_key);
  if (const auto snapshot = parts.log.agreed()) {
    if (!people::is_admin(*snapshot, to_hex(parts.device.id().bytes), parts.device.cluster()))
      co_return std::unexpected(ask_forbidden(kOnlyAdminLeaves));
    parts.requests->drop_member(hex);
    co_return v1::DismissRequestResponse{};
  }
  const bool admin = parts.told->with([](const std::optional<consensus::state::Told>& told) {
    return told && told->role == "admin";
  });
  if (!admin) co_return std::unexpected(ask_forbidden(kOnlyAdminLeaves));
  auto said = co_await ask_each_computer(std::move(parts), std::string(kDismissPrefix) + hex);
  switch (said.outcome) {
    case ComputersAnswer::Outcome::taken: co_return v1::DismissRequestResponse{};
    case ComputersAnswer::Outcome::refused:
      // A computer that answers a dismissal with a sentence of its own and no kind refuses only a
      // caller that is no administrator there.
      co_return std::unexpected(computer_refusal(
          said, said.told ? ask_forbidden(said.sentence) : ask_unmet(said.sentence)));
    case ComputersAnswer::Outcome::unanswered: break;
  }
  // No computer heard it: the request is still open everywhere, so this is no success.
  co_return std::unexpected(ask_unmet(std::string(kNoComputerAnswers)));
}

nlohmann::ordered_json answer_token_question(const PeopleParts& parts,
                                             const consensus::state::Agreed& snapshot,
                                             std::string_view caller, std::string_view question) {
  if (question.starts_with(kMorePrefix)) {
    auto more = read_more(question.substr(kMorePrefix.size()));
    if (!more) return error_answer(kNoSuchQuestion);
    if (!snapshot.policy) return error_answer(kNoTokens);
    auto reason = check_token_ask(more->tokens, more->reason);
    if (!reason) return error_answer(reason.error());
    if (auto refused =
            add_request(*parts.requests, std::string(caller), more->tokens, std::move(*reason)))
      return error_answer(*refused);
    return ok_answer();
  }
  if (!people::is_admin(snapshot, caller, parts.device.cluster()))
    return error_answer(kOnlyAdministratorLeaves, ErrorKind::Forbidden);
  std::string member;
  if (question.starts_with(kDismissPrefix))
    member = std::string(trim_unicode(lossy_utf8(question.substr(kDismissPrefix.size()))));
  parts.requests->drop_member(member);
  return ok_answer();
}

boost::asio::awaitable<ComputersAnswer> ask_each_computer(PeopleParts parts, std::string question) {
  ComputersAnswer said;
  for (const NodeId& computer : organization_computers(parts)) {
    auto answer =
        co_await call_computer(parts.peers.endpoint(), computer, question, kComputerAnswersWithin);
    if (!answer) continue;
    if (answer->is_object()) {
      if (auto ok = answer->find("ok"); ok != answer->end() && *ok == true) {
        said.outcome = ComputersAnswer::Outcome::taken;
        said.sentence.clear();
        said.told = false;
        said.kind.reset();
        continue;
      }
    }
    if (said.outcome == ComputersAnswer::Outcome::unanswered) {
      said.outcome = ComputersAnswer::Outcome::refused;
      said.sentence = std::string(kComputerRefusedAsk);
      if (auto refused = refusal_in(*answer)) {
        said.sentence = std::move(refused->sentence);
        said.told = true;
        said.kind = refused->kind;
      }
    }
  }
  co_return said;
}

}  // namespace tavrin::service::people
