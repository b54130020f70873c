/*
 * Turns a relay address with an optional token into a Relay and back into text, and derives a
 * uniform host:port form from it. parse_relay_address() checks the URL up front, while host() and
 * port() parse the stored one again on each call and fall back to an empty host or the default
 * port if that fails.
 */
#include "tavrin/network/relay.hpp"

#include <boost/url/parse.hpp>
#include <cctype>
#include <fmt/format.h>

namespace tavrin::network {

std::string Relay::text() const { return token ? url + "?token=" + *token : url; }

std::string Relay::debug() const {
  return fmt::format("Relay {{ url: \"{}\", token: {} }}", url, token ? "Some(\u2026)" : "None");
}

std::string Relay::host() const {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return {};
  std::string h = parsed->host();
  // The URL parser keeps the brackets of an IPv6 host; they go here, and relay_address_text() puts
  // them back.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

unsigned short Relay::port() const {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_port() || parsed->port_number() == 0) return kRelayDefaultPort;
  return parsed->port_number();
}

std::string Relay::address() const { return relay_address_text(host(), port()); }

std::string relay_address_text(std::string_view host, unsigned short port) {
  std::string h(host);
  for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return fmt::format("{}:{}", h, port);
}

Result<Relay> parse_relay_address(std::string_view text) {
  Relay relay;
  std::string_view address = text;
  if (auto at = text.find("?token="); at != std::string_view::npos) {
    // The token is cut off before the URL is parsed, so the error messages name the address
    // without it.
    address = text.substr(0, at);
    std::string_view token = text.substr(at + 7);
    if (token.empty() || token.find('&') != std::string_view::npos)
      return fail(fmt::format("{}: a relay takes one token, ?token=SECRET", address));
    relay.token = std::string(token);
  }
  auto parsed = boost::urls::parse_absolute_uri(address);
  if (!parsed) return fail(fmt::format("the relay {}: {}", address, parsed.error().message()));
  if (parsed->scheme() != "https" && parsed->scheme() != "http")
    return fail(fmt::format("{}: a relay address starts with https://", address));
  relay.url = std::string(address);
  return relay;
}

}  // namespace tavrin::network
