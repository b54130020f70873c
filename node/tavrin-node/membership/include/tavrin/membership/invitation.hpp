#pragma once
// The join proof, the inviter's record of a ticket it handed out, and the four short
// authentication symbols that both devices show.
#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "tavrin/v1/membership.hpp"

#include "tavrin/membership/ticket.hpp"

namespace tavrin::membership {

// The two fixed texts every device of the system uses. Changing either one splits the system:
// devices that differ never agree on a proof or on the symbols.
inline constexpr std::string_view kJoinProofContext = "tavrin join proof v1";  // 20 bytes
inline constexpr std::string_view kSymbolsPrefix = "tavrin sas v1";            // 13 bytes
static_assert(kJoinProofContext.size() == 20 && kSymbolsPrefix.size() == 13);

inline constexpr std::string_view kRefusedInUse = "this ticket is already in use";
inline constexpr std::string_view kRefusedVoided = "this ticket was voided after wrong attempts";
inline constexpr std::string_view kRefusedExpired = "this ticket has expired";
inline constexpr std::string_view kRefusedWrongSecret = "this is not the ticket's secret";

using JoinProof = std::array<std::uint8_t, 32>;
JoinProof join_proof(std::span<const std::uint8_t, 16> secret, const NodeId& node_id);

struct InvitationState {
  std::uint32_t uses_left = 1;
  std::uint8_t wrong_attempts = 0;
};

// Shared by its holder and every connection that checks a proof against it.
class Invitation {
 public:
  Invitation(Ticket ticket, std::chrono::milliseconds wait, std::uint32_t uses);
  const Ticket& ticket() const { return ticket_; }
  std::chrono::milliseconds wait() const { return wait_; }
  InvitationState state() const;

  // Empty when the join may go on (one use taken), else the refusal text.
  std::optional<std::string> verify_join_proof(const NodeId& joiner,
                                               std::span<const std::uint8_t> proof,
                                               std::int64_t now_unix_ms);
  bool is_open(std::int64_t now_unix_ms) const;
  // "Invitation { ticket: Ticket { .. }, state: Mutex { data: InvitationState { uses_left: 1,
  // wrong_attempts: 0 } }, wait: 120000ms }", the ticket's secret left out as its own text leaves
  // it out.
  std::string debug_text() const;

 private:
  Ticket ticket_;
  std::chrono::milliseconds wait_;
  mutable std::mutex mutex_;
  InvitationState state_;
};

// One use, 120 seconds of waiting for the owner.
std::unique_ptr<Invitation> new_invitation_state(Ticket ticket);

v1::JoinResponse new_join_error(std::string reason);

// Four symbols from the inviter's id, the joiner's id and the ticket's secret, inviter first.
std::array<v1::SasSymbol, 4> short_auth_symbols(const NodeId& inviter, const NodeId& joiner,
                                                std::span<const std::uint8_t, 16> secret);
// The symbols for the first three bytes of a hash (exposed for its index rule).
std::array<v1::SasSymbol, 4> symbols_of_hash_prefix(std::uint8_t h0, std::uint8_t h1,
                                                    std::uint8_t h2);
// "🐶 Dog   🐱 Cat   ..."
std::string symbols_line(const std::array<v1::SasSymbol, 4>& symbols);

}  // namespace tavrin::membership
