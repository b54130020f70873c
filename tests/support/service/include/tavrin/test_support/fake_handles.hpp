#pragma once
// Stand-ins of the service's device facts and peers for the tests of one concern: the facts hold
// a name, budget and GPUs of their own, and the peers no relays and no gossip topic.
#include <filesystem>
#include <memory>

#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/service/core/device_facts.hpp"
#include "tavrin/service/core/peers.hpp"
#include "tavrin/types/cluster_id.hpp"

namespace tavrin::test_support {

// The facts of the device `id` of `cluster`, whose data folder is `data`; its name is empty, it
// has no budget and no GPUs.
service::core::DeviceFacts fake_device_facts(const NodeId& id, const ClusterId& cluster = {},
                                             std::filesystem::path data = {});

// The members and the endpoint that reaches them (none: this device calls nobody), with the
// addresses the endpoint knows them by.
service::core::Peers fake_peers(std::shared_ptr<network::MemberSet> members,
                                std::shared_ptr<network::Endpoint> endpoint = nullptr,
                                std::shared_ptr<network::AddressBook> addresses = nullptr);

}  // namespace tavrin::test_support
