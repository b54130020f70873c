#pragma once
// How a device without the cluster log reaches the computers that keep it: which members they are,
// and one question asked of one of them over "tavrin/person/1" within a time limit.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/common/error.hpp"
#include "tavrin/consensus/state/change.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/service/people/people_parts.hpp"

namespace tavrin::service::people {

inline constexpr std::chrono::milliseconds kComputerAnswersWithin{20'000};

// Computers run the cluster log; phones and other devices follow it.
bool is_computer(std::uint32_t platform);

// The members other than this device that the device table knows as computers, in ascending id
// order; a member whose description has not arrived yet is left out.
std::vector<NodeId> organization_computers(const PeopleParts& parts);

// Asks `node` one question over "tavrin/person/1" and reads its JSON answer; nothing when the call
// fails in any way (no connection, a broken stream, an answer too long or not JSON) or `limit`
// passes first.
network::Task<std::optional<nlohmann::json>> call_computer(
    std::shared_ptr<network::Endpoint> endpoint, NodeId node, std::string question,
    std::chrono::milliseconds limit);

// A device without the cluster log: hands the change to a computer of the organization. A refusal
// keeps the kind that the computer's answer names, and is a Precondition when it names none.
network::Task<std::optional<Error>> submit_from_phone(PeopleParts parts,
                                                      consensus::state::Change change,
                                                      bool check_presence);

}  // namespace tavrin::service::people
