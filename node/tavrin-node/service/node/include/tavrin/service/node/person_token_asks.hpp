#pragma once
// The computer's answer to the token questions of "tavrin/person/1" ("more\n" and "dismiss\n"),
// as the token asks provide it; the person protocol only hands those questions on.
#include <string_view>

#include <nlohmann/json.hpp>

#include "tavrin/consensus/state/agreed.hpp"

namespace tavrin::service::node {

class NodeService;

// {"ok": true} or {"error": sentence}, for the member `caller` (64 hexadecimal characters),
// checked on `snapshot`.
nlohmann::ordered_json answer_token_question(NodeService& service, const consensus::state::Agreed& snapshot,
                                             std::string_view caller, std::string_view question);

}  // namespace tavrin::service::node
