#pragma once
// A phone of the cluster as a test needs one: it joins with a ticket as a phone does (its device
// description names a phone platform), opens its own endpoint, announces its description and its
// telemetry on the members' gossip topic, and asks computers over "tavrin/person/1".
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tavrin/common/error.hpp"
#include "tavrin/device/state_store.hpp"
#include "tavrin/membership/ticket.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/gossip.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/network/router.hpp"

namespace tavrin::standins {

// The description a phone gives of itself.
v1::DeviceInfo phone_device(std::string name);

class Phone {
 public:
  // Joins through `ticket` into `data` (its own folder: key and membership), then comes online on
  // the loopback address: the endpoint knows the inviter at the ticket's addresses.
  static network::Task<Result<std::unique_ptr<Phone>>> join(std::filesystem::path data,
                                                            membership::Ticket ticket,
                                                            std::string name);
  ~Phone();

  const NodeId& id() const { return key_.id(); }
  const device::ClusterMembership& membership() const { return membership_; }

  // Announces the description and a telemetry sample, signed, on the cluster's gossip topic.
  network::Task<Result<void>> announce();

  // One question to `computer`; its JSON answer, or nothing when the call failed.
  network::Task<std::optional<nlohmann::ordered_json>> ask(const NodeId& computer,
                                                           std::string question);
  // "?": the person's standing.
  network::Task<std::optional<nlohmann::ordered_json>> standing(const NodeId& computer) {
    return ask(computer, "?");
  }
  // "more\n" + {"tokens", "reason"}.
  network::Task<std::optional<nlohmann::ordered_json>> ask_for_tokens(const NodeId& computer,
                                                                      std::uint64_t tokens,
                                                                      std::string reason);

  // Leaves the gossip topic and closes the endpoint.
  network::Task<void> close();

 private:
  Phone(network::NodeKey key, device::ClusterMembership membership, v1::DeviceInfo device)
      : key_(std::move(key)), membership_(std::move(membership)), device_(std::move(device)) {}

  network::NodeKey key_;
  device::ClusterMembership membership_;
  v1::DeviceInfo device_;
  std::shared_ptr<network::AddressBook> book_ = std::make_shared<network::AddressBook>();
  std::shared_ptr<network::Router> router_;
  std::shared_ptr<network::GossipSender> gossip_;
};

}  // namespace tavrin::standins
