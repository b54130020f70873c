// Tickets, codes and the owner's answer to a joining device.
#include "tavrin/service/joining/join_ops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/joining/terminal_text.hpp"
#include "tavrin/membership/invitation.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/service/people/refusal.hpp"

namespace tavrin::service::joining {

using people::Refusal;
using people::RefusalKind;

namespace {

using namespace std::chrono;

Refusal refusal(std::string_view message, RefusalKind kind) {
  return Refusal{std::string(message), kind};
}

Result<std::vector<std::string>> cluster_relays(const JoiningParts& parts) {
  if (!parts.store) return fail("the state store is not open");
  return device::read_relays(*parts.store);
}

// Without an endpoint the list is empty and not an error, so a ticket can still be made with
// relays alone. A closed state store, by contrast, stops it in cluster_relays.
std::vector<membership::SocketAddr> own_direct_addresses(const JoiningParts& parts) {
  if (!parts.peers.endpoint()) return {};
  return parts.peers.endpoint()->direct_addresses();
}

}  // namespace

// The direct addresses and the relays change places on the way into new_ticket, so keep the order
// in mind when editing either call. The limit passed here is the one for codes; create_ticket
// shortens its lifetime to the ticket limit before it calls.
Result<membership::Ticket> make_ticket(const ClusterId& cluster, const NodeId& inviter,
                                       std::vector<std::string> relays,
                                       std::vector<membership::SocketAddr> direct,
                                       nanoseconds lifetime, std::int64_t now_unix_ms) {
  return membership::new_ticket(cluster, inviter, std::move(direct), std::move(relays), lifetime,
                                now_unix_ms, membership::kMaxCodeLifetime);
}

Result<membership::Ticket> create_ticket(const JoiningParts& parts, nanoseconds lifetime) {
  if (!parts.cluster_key) return fail(ErrorKind::Refused, std::string(kNoClusterKey));
  // serve_join reads this group when it lets a device in. Left over from an earlier batch code, it
  // would put the device that joins with this ticket into that batch's group.
  parts.invitations->invitation_group.set(std::string());
  auto relays = cluster_relays(parts);
  if (!relays) return std::unexpected(relays.error());
  lifetime = std::min<nanoseconds>(lifetime, membership::kMaxTicketLifetime);
  auto ticket = make_ticket(parts.cluster, parts.self, std::move(*relays),
                            own_direct_addresses(parts), lifetime, now_unix_ms());
  if (!ticket) return ticket;
  // This takes the place of the invitation that was open before, a batch code included, and admits
  // one device. A join already running in serve_join holds its own shared pointer, so it goes on
  // with the invitation it started with.
  parts.invitations->invitation.set(std::make_shared<membership::Invitation>(
      *ticket, duration_cast<milliseconds>(kTicketAnswerWindow), 1));
  return ticket;
}

Result<membership::Ticket> create_door_ticket(const JoiningParts& parts, milliseconds lifetime,
                                              const NodeId& knocker) {
  if (!parts.cluster_key) return fail(ErrorKind::Refused, std::string(kNoClusterKey));
  auto relays = cluster_relays(parts);
  if (!relays) return std::unexpected(relays.error());
  // Door tickets are kept apart from the single `invitation` slot, so a knock does not displace a
  // ticket or code the owner has open. serve_join accepts a connection when either kind is open.
  auto invitation = parts.invitations->door_tickets->issue(
      knocker, parts.cluster, parts.self, own_direct_addresses(parts), std::move(*relays), lifetime,
      now_unix_ms());
  if (!invitation) return std::unexpected(invitation.error());
  return (*invitation)->ticket();
}

api::Answer<v1::CreateTicketResponse> create_ticket_answer(const JoiningParts& parts,
                                                           const v1::CreateTicketRequest& request) {
  // create_ticket makes the same check, but its errors are turned into `internal` below. Checking
  // first gives the caller `failed_precondition` for a missing key.
  if (!parts.cluster_key)
    return std::unexpected(refusal(kHoldsNoClusterKey, RefusalKind::failed_precondition));
  // Kept within 1 to 600 seconds: a request of 0 becomes 1 second and one of 3600 becomes 600.
  const seconds lifetime(std::clamp<std::uint32_t>(request.ttl_seconds, 1, 600));
  auto ticket = create_ticket(parts, lifetime);
  if (!ticket) return std::unexpected(refusal(ticket.error().message, RefusalKind::internal));
  v1::CreateTicketResponse response;
  response.qr_payload = membership::ticket_text(*ticket);
  response.ticket = membership::ticket_to_message(*ticket);
  response.qr_svg = tavrin::joining::qr_svg(response.qr_payload);
  return response;
}

// Zero devices or hours are shown as one, as create_batch_code counts them. For example (2, 0, "")
// gives "A code for 2 devices, 1 hours: " and a line end.
std::string batch_code_line(std::uint32_t devices, std::uint32_t hours, std::string_view name) {
  const std::uint32_t shown_hours = hours == 0 ? 1 : std::min(hours, kMostCodeHours);
  return fmt::format("A code for {} devices, {} hours: {}\n", devices == 0 ? 1 : devices,
                     shown_hours, trim_unicode(name));
}

api::Answer<v1::CreateTicketResponse> create_batch_code(const JoiningParts& parts,
                                                        const v1::CreateBatchRequest& request) {
  // 1. An administrator on the device that holds the cluster key.
  if (!parts.cluster_key)
    return std::unexpected(refusal(kOnlyAdminMakesCode, RefusalKind::permission_denied));
  // A failed lookup counts as no: the caller must be positively known as an administrator.
  if (auto admin = parts.caller_is_admin(); !admin || !*admin)
    return std::unexpected(refusal(kOnlyAdminMakesCode, RefusalKind::permission_denied));
  // 2-3. The group, when one is named, exists (a device without the cluster log sees none).
  const std::string group(trim_unicode(request.group));
  // The name is trimmed first, so one made of blanks counts as no group and skips the lookup.
  if (!group.empty()) {
    const auto agreed = parts.log.agreed();
    const bool known = agreed && agreed->groups.contains(group);
    if (!known) return std::unexpected(refusal(kNoSuchGroup, RefusalKind::invalid_argument));
  }
  // 4-5.
  auto relays = cluster_relays(parts);
  if (!relays) return std::unexpected(refusal(relays.error().message, RefusalKind::internal));
  const hours lifetime(request.hours == 0 ? 1 : std::min(request.hours, kMostCodeHours));
  auto ticket = make_ticket(parts.cluster, parts.self, std::move(*relays),
                            own_direct_addresses(parts), lifetime, now_unix_ms());
  if (!ticket) return std::unexpected(refusal(ticket.error().message, RefusalKind::internal));
  // 6. The invitation, then its group.
  const std::uint32_t uses = request.devices == 0 ? 1 : std::min(request.devices, kMostCodeDevices);
  // The second argument is the code's whole lifetime, where create_ticket passes
  // kTicketAnswerWindow. A code for 2 hours passes 7,200,000 ms.
  parts.invitations->invitation.set(std::make_shared<membership::Invitation>(
      *ticket, duration_cast<milliseconds>(lifetime), uses));
  // Set even when empty, which clears the group of an earlier code.
  parts.invitations->invitation_group.set(group);
  // 7-8.
  parts.output.to_person(batch_code_line(request.devices, request.hours, request.name));
  v1::CreateTicketResponse response;
  response.qr_payload = membership::ticket_text(*ticket);
  response.ticket = membership::ticket_to_message(*ticket);
  return response;
}

api::Answer<v1::AnswerJoinResponse> answer_join(const JoiningParts& parts,
                                                const v1::AnswerJoinRequest& request) {
  const Bytes empty;
  // Both branches are const lvalues, so `key` refers to the request's own bytes or to `empty`
  // without a copy. A request without a joiner then has size 0 and is refused by the length check
  // below.
  const Bytes& key = request.joiner ? request.joiner->ed25519_public_key : empty;
  if (key.size() != 32)
    return std::unexpected(refusal(kNoDeviceNamed, RefusalKind::invalid_argument));
  auto joiner = network::node_id_from_bytes(key);
  if (!joiner) return std::unexpected(refusal(kNoDeviceNamed, RefusalKind::invalid_argument));
  v1::AnswerJoinResponse response;
  // A `matches` of false is passed on as the owner's no. `waited` is false when no question of
  // this device was open, which is a normal response and not a refusal.
  response.waited = join_answers(*parts.invitations, *joiner, request.matches);
  return response;
}

}  // namespace tavrin::service::joining
