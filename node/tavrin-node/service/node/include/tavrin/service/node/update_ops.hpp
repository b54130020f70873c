#pragma once
// An update through the control API: the uploaded file is checked and its offer kept as
// "checked.json", then sent to the cluster as its rollout, which can be stopped.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tavrin/api/updates_port.hpp"

namespace tavrin::service::node {

class NodeService;

// Only an administrator loads an update; the file is written, checked and removed on the blocking
// pool.
boost::asio::awaitable<api::Answer<api::LoadedUpdate>> load_update(NodeService& service,
                                                                   std::string file);
// The same for an upload kept in a file of the updates folder as it arrived.
boost::asio::awaitable<api::Answer<api::LoadedUpdate>> load_update_file(NodeService& service,
                                                                        std::filesystem::path file);

// Offers the checked update to the cluster, `at_once` devices at a time (1 for 0); once the
// cluster agreed, "checked.json" and a waiting stop request are gone.
boost::asio::awaitable<api::Answer<v1::SendUpdateResponse>> send_update(
    std::shared_ptr<NodeService> service, std::uint32_t at_once);
// Stops the cluster's rollout; devices not yet updated keep their version.
boost::asio::awaitable<api::Answer<v1::StopUpdateResponse>> stop_update(
    std::shared_ptr<NodeService> service);

}  // namespace tavrin::service::node
