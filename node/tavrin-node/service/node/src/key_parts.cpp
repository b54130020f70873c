// The key app's handles, taken from the service's parts.
#include "tavrin/service/node/key_parts.hpp"

#include "tavrin/service/node/people_parts.hpp"
#include "tavrin/service/node/service.hpp"

namespace tavrin::service::node {

key::KeyParts key_parts(const std::shared_ptr<NodeService>& service) {
  return key::KeyParts{people_parts(service), [service] { return cluster_name(*service); }};
}

}  // namespace tavrin::service::node
