// What a device is handed or sent to join, from arbitrary bytes. The first byte picks the reader:
// a ticket text, a ClusterTicket message, a membership token (checked against a fixed cluster and
// node, so that only the layout is explored before the signature fails), the join protocol's
// messages, and the join frame's length header. A ticket that is read writes out as a text that
// reads back to the same ticket.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "tavrin/membership/join_frame.hpp"
#include "tavrin/membership/ticket.hpp"
#include "tavrin/membership/token.hpp"
#include "tavrin/v1/membership.hpp"

using namespace tavrin;
using namespace tavrin::membership;

namespace {

void check_ticket(const Result<Ticket>& ticket) {
  if (!ticket) {
    (void)ticket.error().message;
    return;
  }
  (void)ticket->debug_text();
  const std::string text = encode_join_ticket(*ticket);
  auto again = decode_join_ticket(text);
  if (!again || encode_join_ticket(*again) != text) std::abort();
}

template <class M>
void check_message(std::span<const std::uint8_t> bytes) {
  auto m = M::decode(bytes);
  if (!m) return;
  const auto again = m->encode_to_bytes();
  auto reread = M::decode(again);
  if (!reread || reread->encode_to_bytes() != again) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::vector<std::uint8_t> rest(data + 1, data + size);  // exact-size heap copy
  const std::string text(rest.begin(), rest.end());
  switch (data[0] % 8) {
    case 0: check_ticket(decode_join_ticket(text)); break;
    case 1: {
      auto m = v1::ClusterTicket::decode(rest);
      if (m) check_ticket(decode_cluster_ticket(*m));
      break;
    }
    case 2: {
      static const ClusterKey key = ClusterKey::from_secret(std::array<std::uint8_t, 32>{7});
      NodeId node;
      node.bytes.fill(9);
      (void)verify_membership_token(key.id(), node, rest, RevokedList{});
      break;
    }
    case 3: check_message<v1::JoinRequest>(rest); break;
    case 4: check_message<v1::JoinResponse>(rest); break;
    case 5: check_message<v1::JoinAttempt>(rest); break;
    case 6: check_message<v1::SasSymbols>(rest); break;
    default: {
      if (rest.size() < 4) return 0;
      (void)join_frame_length(std::span<const std::uint8_t, 4>(rest.data(), 4));
      (void)parse_ticket_addresses({text});
      break;
    }
  }
  return 0;
}
