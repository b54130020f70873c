/*
 * Creates join tickets and converts them to and from the text a new device is given. Encoding goes
 * from Ticket to the ClusterTicket message, its bytes and then base32 behind the prefix; decoding
 * takes the same steps backwards and stops at the first error. Lengths and keys are checked before
 * a Ticket is filled. Expiry is set here but compared with the clock only in Invitation.
 */
#include "tavrin/membership/ticket.hpp"

#include <sodium.h>

#include <cstring>
#include <limits>

#include "tavrin/common/base32.hpp"

namespace tavrin::membership {

std::string Ticket::debug_text() const {
  std::string s = "Ticket { cluster: " + cluster.debug_text() +
                  ", inviter: " + inviter.short_text() + ", direct_addrs: [";
  for (std::size_t i = 0; i < direct_addrs.size(); ++i)
    s += (i ? ", " : "") + socket_addr_text(direct_addrs[i]);
  s += "], relay_urls: [";
  for (std::size_t i = 0; i < relay_urls.size(); ++i) {
    // A relay text may carry an access token after "?token="; it stays out of debug output.
    std::string r = relay_urls[i];
    // Everything from the marker to the end of the text is replaced, including parameters that
    // follow the token.
    if (auto t = r.find("?token="); t != std::string::npos)
      r = r.substr(0, t) + "?token=<redacted>";
    s += (i ? ", \"" : "\"") + r + "\"";
  }
  s += "], expires_unix_ms: " + std::to_string(expires_unix_ms) + ", .. }";
  return s;
}

Result<Ticket> new_ticket(const ClusterId& cluster, const NodeId& inviter,
                          std::vector<SocketAddr> direct_addrs, std::vector<std::string> relay_urls,
                          std::chrono::nanoseconds lifetime, std::int64_t now_unix_ms,
                          std::chrono::nanoseconds longest) {
  // A negative lifetime becomes zero, which gives a ticket that is expired from its first moment,
  // since Invitation refuses as soon as the clock reaches the expiry time.
  if (lifetime > longest) lifetime = longest;
  if (lifetime < std::chrono::nanoseconds::zero()) lifetime = std::chrono::nanoseconds::zero();
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return fail("ticket secret: the random source is not available");
  Ticket t;
  randombytes_buf(t.one_time_secret.data(), t.one_time_secret.size());
  // The cast drops fractions of a millisecond: 1.9 ms becomes 1.
  const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(lifetime).count();
  // The sum is capped at the largest value instead of overflowing. The subtraction cannot overflow
  // either, because ms is not negative after the clamp above.
  t.expires_unix_ms = now_unix_ms > std::numeric_limits<std::int64_t>::max() - ms
                          ? std::numeric_limits<std::int64_t>::max()
                          : now_unix_ms + ms;
  t.cluster = cluster;
  t.inviter = inviter;
  t.direct_addrs = std::move(direct_addrs);
  t.relay_urls = std::move(relay_urls);
  return t;
}

// A field added to Ticket must be written here and read in decode_cluster_ticket, or it is lost on
// the way through the text.
v1::ClusterTicket ticket_to_message(const Ticket& t) {
  v1::ClusterTicket m;
  m.cluster =
      v1::ClusterId{.ed25519_public_key = Bytes(t.cluster.bytes.begin(), t.cluster.bytes.end())};
  m.inviter =
      v1::NodeId{.ed25519_public_key = Bytes(t.inviter.bytes.begin(), t.inviter.bytes.end())};
  m.relay_urls = t.relay_urls;
  m.one_time_secret = Bytes(t.one_time_secret.begin(), t.one_time_secret.end());
  m.expires_unix_ms = t.expires_unix_ms;
  for (const auto& a : t.direct_addrs) m.direct_addresses.push_back(socket_addr_text(a));
  return m;
}

std::string encode_join_ticket(const Ticket& t) {
  return std::string(kTicketPrefix) + to_base32(ticket_to_message(t).encode_to_bytes());
}

namespace {

// The characters of Unicode's White_Space property, in UTF-8.
constexpr std::string_view kWhiteSpace[] = {
    "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

// Passes repeat until one removes nothing, because a removed character can uncover one that stands
// earlier in the list. For a space followed by a tab, the first pass removes the space and the
// second the tab. An empty text matches nothing, so the loop ends.
std::string_view trim_white_space(std::string_view text) {
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (std::string_view space : kWhiteSpace) {
      if (text.starts_with(space)) text.remove_prefix(space.size()), trimmed = true;
      if (text.ends_with(space)) text.remove_suffix(space.size()), trimmed = true;
    }
  }
  return text;
}

}  // namespace

Result<Ticket> decode_join_ticket(std::string_view text) {
  text = trim_white_space(text);
  // The prefix is raised to upper case along with the rest, so "tavrin:" is accepted too. Only
  // ASCII letters change.
  std::string upper(text);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (upper.size() < kTicketPrefix.size() ||
      upper.compare(0, kTicketPrefix.size(), kTicketPrefix) != 0)
    return fail("ticket: it does not start with TAVRIN:");
  auto bytes = from_base32(std::string_view(upper).substr(kTicketPrefix.size()));
  if (!bytes) return fail("ticket: " + bytes.error().message);
  auto message = v1::ClusterTicket::decode(*bytes);
  if (!message) return fail("ticket: " + message.error().message());
  return decode_cluster_ticket(*message);
}

Result<Ticket> decode_cluster_ticket(const v1::ClusterTicket& m) {
  if (!m.cluster) return fail("ticket: no cluster");
  auto cluster = parse_cluster_id(m.cluster->ed25519_public_key);
  // Passed on unchanged, as the message already starts with "cluster id:"; the same holds for the
  // address error below.
  if (!cluster) return std::unexpected(cluster.error());
  if (!m.inviter) return fail("ticket: no inviter");
  const Bytes& inviter = m.inviter->ed25519_public_key;
  // This check and the one on the secret make the fixed-size copies below stay within their
  // sources.
  if (inviter.size() != 32) return fail("node id: not 32 bytes");
  if (auto ok = check_ed25519_public_key(inviter); !ok)
    return fail("node id: " + ok.error().message);
  if (m.one_time_secret.size() != 16) return fail("ticket: the secret is not 16 bytes");
  auto addrs = parse_ticket_addresses(m.direct_addresses);
  if (!addrs) return std::unexpected(addrs.error());
  Ticket t;
  t.cluster = *cluster;
  std::memcpy(t.inviter.bytes.data(), inviter.data(), 32);
  t.direct_addrs = std::move(*addrs);
  t.relay_urls = m.relay_urls;
  std::memcpy(t.one_time_secret.data(), m.one_time_secret.data(), 16);
  t.expires_unix_ms = m.expires_unix_ms;
  return t;
}

}  // namespace tavrin::membership
