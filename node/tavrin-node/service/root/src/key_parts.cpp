// The key app's handles, taken from the service's parts.
#include "tavrin/service/root/key_parts.hpp"

#include "tavrin/service/root/people_parts.hpp"
#include "tavrin/service/root/service.hpp"

namespace tavrin::service::root {

key::KeyParts key_parts(const std::shared_ptr<NodeService>& service) {
  return key::KeyParts{people_parts(service), [service] { return cluster_name(*service); }};
}

}  // namespace tavrin::service::root
