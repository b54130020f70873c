#pragma once
// Loading an update through the control API: the uploaded file is checked and its offer kept as
// "checked.json", ready to be sent to the cluster.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tavrin/api/backend.hpp"

namespace tavrin::service::node {

class NodeService;

// Only an administrator loads an update; the file is written, checked and removed on the blocking
// pool.
boost::asio::awaitable<api::Answer<api::LoadedUpdate>> load_update(NodeService& service,
                                                                   std::string file);

}  // namespace tavrin::service::node
