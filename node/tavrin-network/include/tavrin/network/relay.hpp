#pragma once
// A relay server of the cluster: its address and an optional access token.
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/common/error.hpp"

namespace tavrin::network {

// The UDP port of a relay whose address names none.
inline constexpr unsigned short kRelayDefaultPort = 7842;

struct Relay {
  std::string url;                   // "https://host[:port]" or "http://..."
  std::optional<std::string> token;  // never shown in a log or a debug text

  // The text form: the URL, then "?token=" and the token when there is one.
  std::string text() const;
  // The debug form, with the token shown as "…".
  std::string debug() const;
  // The relay's host and UDP port (the URL's port, or kRelayDefaultPort).
  std::string host() const;
  unsigned short port() const;
  // The address a registration is signed for: relay_address_text(host(), port()).
  std::string address() const;

  friend bool operator==(const Relay&, const Relay&) = default;
};

// A relay's address as registrations name it: "host:port", the host in lower case, an IPv6
// address in brackets ("[::1]:7842").
std::string relay_address_text(std::string_view host, unsigned short port);

// Reads the text form of a relay.
Result<Relay> parse_relay_address(std::string_view text);

}  // namespace tavrin::network
