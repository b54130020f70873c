#pragma once
// Asks for more tokens and leaving requests for later: the people's operations behind the control
// API's AskForMore and DismissRequest, the computer's answer to the token questions that a phone
// sends over "tavrin/person/1", and the phone's round of those questions to every computer.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tavrin/v1/service.hpp"

#include "tavrin/api/error.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/service/people/people_parts.hpp"

namespace tavrin::service::people {

inline constexpr std::uint64_t kMostTokensAsked = 10'000'000;
inline constexpr std::size_t kLongestReason = 200;  // characters
inline constexpr std::string_view kMorePrefix = "more\n";
inline constexpr std::string_view kDismissPrefix = "dismiss\n";
inline constexpr std::string_view kNoComputerAnswers =
    "no computer of the organization answers: try again when one is on";

// A copy of `text` with every control character (U+0000..U+001F, U+007F..U+009F) made a space.
std::string clean_reason(std::string_view text);

// The cleaned, trimmed reason of an ask of `tokens`, or the sentence that refuses it.
std::expected<std::string, std::string> check_token_ask(std::uint64_t tokens,
                                                        std::string_view reason);

// AskForMore: on a computer the ask joins this computer's open requests; elsewhere it goes to every
// computer of the organization, and one that takes it is enough.
boost::asio::awaitable<api::Answer<v1::AskForMoreResponse>> ask_for_more(
    PeopleParts parts, v1::AskForMoreRequest request);

// DismissRequest: drops a member's open requests; an administrator's only.
boost::asio::awaitable<api::Answer<v1::DismissRequestResponse>> dismiss_request(
    PeopleParts parts, v1::DismissRequestRequest request);

// A computer's answer to a token question ("more\n" + JSON, or "dismiss\n" + member id) from the
// member `caller` (64 hexadecimal characters), checked on `snapshot`: {"ok": true} or
// {"error": sentence, "kind": kind}. The person protocol calls it for questions that begin with
// either prefix.
nlohmann::ordered_json answer_token_question(const PeopleParts& parts,
                                             const consensus::state::Agreed& snapshot,
                                             std::string_view caller, std::string_view question);

// What the computers said to a question that every one of them is asked.
struct ComputersAnswer {
  enum class Outcome : std::uint8_t { taken, refused, unanswered };
  Outcome outcome = Outcome::unanswered;
  std::string sentence;  // refused: the first refusal's sentence
  bool told = false;     // refused: the sentence is the computer's own, not `kComputerRefused`
  std::optional<ErrorKind> kind;  // refused: the kind the computer named, when it named one
};

// Asks every computer of the organization `question`, one after another, each within 20 seconds:
// taken when one answered ok, else refused with the first answering computer's sentence, else
// unanswered.
boost::asio::awaitable<ComputersAnswer> ask_each_computer(PeopleParts parts, std::string question);

}  // namespace tavrin::service::people
