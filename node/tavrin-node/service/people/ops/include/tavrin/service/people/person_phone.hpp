#pragma once
// A computer's answers to an administrator's phone: the admin view, and a change that the phone
// asks for, written at once when the phone's own approval counts and otherwise queued for a key
// app.
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/service/people/people_parts.hpp"

namespace tavrin::service::people {

inline constexpr std::string_view kOnlyAdminPhone = "only an administrator's phone asks this";
inline constexpr std::string_view kNoSuchQuestion = "no such question";
inline constexpr std::string_view kChangeNotApproval =
    "a phone asks for a change, not for an approval";
inline constexpr std::string_view kNoKeyEnrolled =
    "no Tavrin Key is enrolled: make this change on an administrator's computer";
inline constexpr std::string_view kUnnamedPhone = "an administrator's phone";

// The answer to any question other than the standing and the token questions, from the member
// `caller` (64 hexadecimal characters), checked on `snapshot`: the admin view for "view"; for
// "ask\n" followed by the asked change (`{"change": ..., "until_ms": ..., "signature": [...]}`)
// {"ok": true} once the cluster applied it, {"message": ..., "waiting": true} once it waits for a
// key app, or {"error": sentence, "kind": kind}.
network::Task<nlohmann::ordered_json> answer_phone_question(PeopleParts parts, std::string caller,
                                                            std::string question,
                                                            consensus::state::Agreed snapshot);

}  // namespace tavrin::service::people
