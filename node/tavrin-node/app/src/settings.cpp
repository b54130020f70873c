// The parts' own settings from the command line's records: the ring node's and the invitation's.
#include "settings.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tavrin/engine_host/engine_location.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/network/relay.hpp"

namespace tavrin::app {
namespace {

// The command line and the network part have separate address types; the text form is the bridge
// between them, so parsing can still fail here.
Result<network::SocketAddr> socket_of(const SocketAddress& a) {
  return network::parse_socket_addr(a.text());
}

Result<network::PeerAddr> peer_of(const cli::PeerAddress& p) {
  auto addr = socket_of(p.address);
  if (!addr) return std::unexpected(addr.error());
  return network::PeerAddr{p.node, *addr};
}

// An absent peer is a success with an empty value; only an address that is given and does not
// parse is an error.
Result<std::optional<network::PeerAddr>> optional_peer(const std::optional<cli::PeerAddress>& p) {
  if (!p) return std::optional<network::PeerAddr>{};
  auto r = peer_of(*p);
  if (!r) return std::unexpected(r.error());
  return std::optional<network::PeerAddr>(*r);
}

}  // namespace

Result<void> check_relay_address(const std::string& text) {
  if (!text.starts_with("https://"))
    return fail(fmt::format("{}: a relay address starts with https://", text));
  // The second search starts one character after the first match, or it would find the same one
  // again. No token at all is accepted.
  auto first = text.find("?token=");
  if (first != std::string::npos && text.find("?token=", first + 1) != std::string::npos)
    return fail(fmt::format("{}: a relay takes one token, ?token=SECRET", text));
  return {};
}

// Relays are checked before any default is filled in. Given paths are kept, and a chunk of 0
// becomes 1.
Result<cli::RingArgs> settle_ring_args(const std::filesystem::path& data_dir, cli::RingArgs args) {
  for (const auto& relay : args.relay)
    if (auto r = check_relay_address(relay); !r) return std::unexpected(r.error());
  if (!args.key) args.key = data_dir / "node.key";
  if (!args.engine) args.engine = engine_host::engine_executable_path();
  if (args.chunk == 0) args.chunk = 1;
  return args;
}

// Stops at the first address that does not parse, so no half-filled settings get out. The
// fallbacks for engine, chunk and key repeat the settling for arguments that skipped it, except
// that the key is then relative to the working directory and the engine is empty.
Result<ring::RingSettings> ring_settings_from_args(const cli::RingArgs& a) {
  ring::RingSettings s;
  for (const auto& text : a.relay) {
    auto relay = network::parse_relay_address(text);
    if (!relay) return std::unexpected(relay.error());
    s.relay.push_back(*relay);
  }
  s.model = a.model.string();
  s.engine = a.engine ? a.engine->string() : std::string();
  s.layers = a.layers;
  auto next = peer_of(a.next);
  if (!next) return std::unexpected(next.error());
  s.next = *next;
  s.prev = a.prev;
  auto next_replica = optional_peer(a.next_replica);
  if (!next_replica) return std::unexpected(next_replica.error());
  s.next_replica = *next_replica;
  auto replica = optional_peer(a.replica);
  if (!replica) return std::unexpected(replica.error());
  s.replica = *replica;
  auto listen = socket_of(a.listen);
  if (!listen) return std::unexpected(listen.error());
  s.listen = *listen;
  s.mirror_only = a.mirror_only;
  s.prompt = a.prompt;
  s.generate = a.generate;
  s.backend = a.backend;
  s.max_tokens = a.max_tokens;
  s.chunk = std::max<std::uint32_t>(a.chunk, 1);
  s.kv = a.kv;
  s.threads = a.threads;
  s.draft = a.draft;
  if (a.draft_model) s.draft_model = a.draft_model->string();
  // The cast carries the number over unchecked, so both enumerations must give the same value to
  // the same type.
  s.wire = static_cast<ring::DType>(a.wire);
  s.key = a.key ? *a.key : std::filesystem::path("node.key");
  // Zero or one conversation gives parallel 1 without own caches; 4 gives parallel 4 with them.
  s.parallel = std::max<std::uint32_t>(a.conversations, 1);
  s.own_caches = a.conversations > 1;
  s.check_all = false;
  s.waiting_standby = false;
  s.work = std::make_shared<ring::WorkAccounting>();
  return s;
}

Result<joining::InviteOptions> invite_options_from(const cli::Invite& invite) {
  auto listen = network::parse_socket_addr(invite.listen.text());
  // The prefix tells the user which argument was refused.
  if (!listen) return fail("listen address: " + listen.error().message);
  return joining::InviteOptions{*listen, invite.minutes, invite.relay};
}

}  // namespace tavrin::app
