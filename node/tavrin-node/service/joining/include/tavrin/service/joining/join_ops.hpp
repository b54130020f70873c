#pragma once
// Tickets and codes that let devices join, and the owner's answer to a joining device's symbols.
// A ticket admits one device within at most ten minutes; a code admits up to 10,000 devices within
// at most 720 hours and puts them into a device group. Either replaces the open invitation, which
// the join handler checks joins against.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/v1/service.hpp"

#include "tavrin/api/error.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/membership/ticket.hpp"
#include "tavrin/service/joining/parts.hpp"

namespace tavrin::service::joining {

inline constexpr std::string_view kNoClusterKey =
    "this device holds no cluster key: invite from the device that created the cluster";
inline constexpr std::string_view kHoldsNoClusterKey = "this device holds no cluster key";
inline constexpr std::string_view kOnlyAdminMakesCode =
    "only an admin holding the cluster key makes a code";
inline constexpr std::string_view kNoSuchGroup = "no such group";
inline constexpr std::string_view kNoDeviceNamed = "no device named";

// How long the owner of a single ticket has to answer a joining device's symbols.
inline constexpr std::chrono::seconds kTicketAnswerWindow{120};
inline constexpr std::uint32_t kMostCodeDevices = 10'000;
inline constexpr std::uint32_t kMostCodeHours = 720;

// A ticket with a fresh secret that expires `lifetime` after `now_unix_ms` (at most 30 days,
// saturating at the largest time).
[[nodiscard]] Result<membership::Ticket> make_ticket(const ClusterId& cluster,
                                                     const NodeId& inviter,
                                                     std::vector<std::string> relays,
                                                     std::vector<membership::SocketAddr> direct,
                                                     std::chrono::nanoseconds lifetime,
                                                     std::int64_t now_unix_ms);

// A ticket for one device, valid `lifetime` (at most 600 s), made the open invitation; the
// invitation's group is emptied first.
[[nodiscard]] Result<membership::Ticket> create_ticket(const JoiningParts& parts,
                                                       std::chrono::nanoseconds lifetime);
// A ticket for the device that knocked at the door: kept apart from the open invitation, which it
// neither replaces nor voids; a knocker holds a few open ones at most.
[[nodiscard]] Result<membership::Ticket> create_door_ticket(const JoiningParts& parts,
                                                            std::chrono::milliseconds lifetime,
                                                            const NodeId& knocker);

// The control API's operations.
api::Answer<v1::CreateTicketResponse> create_ticket_answer(const JoiningParts& parts,
                                                           const v1::CreateTicketRequest& request);
api::Answer<v1::CreateTicketResponse> create_batch_code(const JoiningParts& parts,
                                                        const v1::CreateBatchRequest& request);
api::Answer<v1::AnswerJoinResponse> answer_join(const JoiningParts& parts,
                                                const v1::AnswerJoinRequest& request);

// The line a new code prints: "A code for D devices, H hours: NAME" with the devices as asked (1
// for 0), the hours used and the trimmed name.
std::string batch_code_line(std::uint32_t devices, std::uint32_t hours, std::string_view name);

}  // namespace tavrin::service::joining
