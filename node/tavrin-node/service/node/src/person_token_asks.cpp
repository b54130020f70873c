// Stand-in for the token asks until they are part of this build: every token question is refused
// with a sentence that says so.
#include "tavrin/service/node/person_token_asks.hpp"

namespace tavrin::service::node {

nlohmann::ordered_json answer_token_question(NodeService&, const consensus::state::Agreed&, std::string_view,
                                             std::string_view) {
  nlohmann::ordered_json out;
  out["error"] = "asking for tokens is not served by this computer yet";
  return out;
}

}  // namespace tavrin::service::node
