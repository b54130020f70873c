// The queue of changes that wait for a key app's approval.
#include "tavrin/service/node/people_change.hpp"
#include "tavrin/service/node/service.hpp"

namespace tavrin::service::node {

std::string queue_for_approval(NodeService&, const consensus::state::Change&, std::string_view) {
  return std::string(kTooManyWaiting);
}

}  // namespace tavrin::service::node
