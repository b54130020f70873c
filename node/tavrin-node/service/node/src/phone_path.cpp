// A device without the cluster log hands its administrators' changes to a computer.
#include "tavrin/service/node/people_change.hpp"
#include "tavrin/service/node/service.hpp"

namespace tavrin::service::node {

network::Task<std::optional<std::string>> submit_from_phone(std::shared_ptr<NodeService>, consensus::state::Change,
                                                            bool) {
  co_return std::string("no computer of the organization answered");
}

}  // namespace tavrin::service::node
