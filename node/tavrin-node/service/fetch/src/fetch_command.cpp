// The body of `model fetch`.
#include "tavrin/service/fetch/fetch_command.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tavrin/models/models_folder.hpp"
#include "tavrin/network/relay.hpp"
#include "tavrin/service/fetch/blob_fetch.hpp"
#include "tavrin/service/gossip/addresses.hpp"
#include "tavrin/store/model_store.hpp"

namespace tavrin::service::fetch {
using gossip::discovery_config;
using gossip::member_node_addr;
using gossip::stored_relays;

namespace {

// Letters are folded by hand over A to Z only, so the locale plays no part and bytes outside ASCII
// must match exactly: 'Q' becomes 16 + 'a' = 'q'. The sizes are compared first because std::equal
// reads as many characters of b as a has.
bool same_ascii_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

std::string label_of(const device::MemberRecord& m) {
  return m.device.name.empty() ? m.id.short_text() : m.device.name;
}

// One line of the final error. A member with no direct address is said to be at "its relay", since
// there is no socket address to print.
std::string failure_line(const device::MemberRecord& m, std::string_view error) {
  std::string where;
  for (const auto& a : m.direct_addresses)
    where += (where.empty() ? "" : ", ") + network::socket_addr_text(a);
  return fmt::format("{} at {}: {}", label_of(m), where.empty() ? std::string("its relay") : where,
                     error);
}

}  // namespace

// A member matches by its whole name, in either case, or by the start of its id, in exact case and
// from four characters up. A name match does not outrank an id match: if "beef" names one member
// and starts the id of another, two are found and the query is refused.
Result<device::MemberRecord> find_member(const std::vector<device::MemberRecord>& members,
                                         std::string_view query) {
  // These point into the caller's vector; the one returned is a copy.
  std::vector<const device::MemberRecord*> found;
  for (const auto& m : members)
    if (same_ascii_name(m.device.name, query) ||
        (query.size() >= 4 && m.id.text().starts_with(query)))
      found.push_back(&m);
  if (found.empty()) return fail(fmt::format("no member is called {}", query));
  if (found.size() > 1)
    return fail(fmt::format("{} members answer to {}: give more of the id", found.size(), query));
  return *found.front();
}

// Tries the candidates one after another until one delivers the window. Failures before the loop
// end the fetch at once; failures of a single member are gathered, and reported only when no
// member delivered.
boost::asio::awaitable<Result<WindowFetched>> fetch_model_window(
    WindowFetchRequest request, std::function<void(std::uint64_t)> progress, core::Output output) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto state = device::open_state_store(request.data);
  if (!state) co_return std::unexpected(state.error());
  auto membership = device::read_membership(*state);
  if (!membership) co_return std::unexpected(membership.error());
  if (!*membership) co_return fail("this device belongs to no cluster");
  auto opened = models::open_model_store(request.data);
  if (!opened) co_return std::unexpected(opened.error());
  store::ModelStore models = std::move(*opened);
  // Closes the store on every co_return below. It is declared after `models`, so it is destroyed
  // first, while the store still exists.
  struct Closer {
    store::ModelStore& m;
    ~Closer() { store::close_model_store(m); }
  } closer{models};
  auto key = network::load_or_create_node_key(request.data / "node.key");
  if (!key) co_return std::unexpected(key.error());
  auto members = device::load_members(*state);
  if (!members) co_return std::unexpected(members.error());
  if (request.at) {
    if (!request.from) co_return fail("--at needs --from: the member at that address");
    auto named = find_member(*members, *request.from);
    if (!named) co_return std::unexpected(named.error());
    auto kept = device::find_member_record(*state, named->id, std::nullopt,
                                           std::vector<network::SocketAddr>{*request.at});
    if (!kept) co_return std::unexpected(kept.error());
    // Loaded again after the call above, so that the candidates and the address book are built
    // from the records as they now stand.
    members = device::load_members(*state);
    if (!members) co_return std::unexpected(members.error());
  }
  std::vector<device::MemberRecord> candidates;
  // A named member is the only candidate: no other is tried if it fails.
  if (request.from) {
    auto named = find_member(*members, *request.from);
    if (!named) co_return std::unexpected(named.error());
    candidates.push_back(std::move(*named));
  } else {
    // This device itself is left out, and so are members with neither a direct address nor a
    // relay, which could not be dialled.
    for (const auto& m : *members)
      if (m.id != key->id() && (!m.direct_addresses.empty() || !m.device.relay_url.empty()))
        candidates.push_back(m);
    if (candidates.empty())
      co_return fail("no other member has been reached yet: run tavrin-node serve once");
  }
  auto stored = stored_relays(*state);
  if (!stored) co_return std::unexpected(stored.error());
  std::vector<network::Relay> relays = std::move(*stored);
  auto book = std::make_shared<network::AddressBook>();
  for (const auto& m : *members)
    book->set(member_node_addr(m.id, m.direct_addresses, m.device.relay_url, relays));
  std::shared_ptr<network::LocalDiscovery> discovery;
  // Discovery is optional: without it the pointer stays null and the address book alone serves.
  if (auto d = discovery_config(executor, *key)) discovery = *d;
  auto endpoint = co_await network::bind_endpoint(*key, book, discovery, relays, request.listen);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  // An unreachable relay is only a warning, since members may still answer directly.
  if (auto warning = co_await network::check_relay_reachable(**endpoint))
    output.to_errors(*warning + "; trying the local network\n");

  // A data file deleted from under the store is this device's loss, said as such; its bytes come
  // again with the fetch.
  if (auto lost = models.store->recover_lost_data(request.hash); !lost)
    co_return std::unexpected(lost.error());
  else if (*lost)
    output.to_errors(fmt::format("tavrin: {}\n", **lost));
  std::optional<NodeId> announced;
  std::vector<std::string> failures;
  std::optional<WindowFetched> delivered;
  for (const auto& m : candidates) {
    // Only the id is given here: the addresses come from the book filled above, or from discovery.
    const network::NodeAddr addr{m.id, {}, {}};
    const std::string alpn(kAlpnBlobs);
    auto connection = co_await (*endpoint)->connect(addr, alpn);
    if (!connection) {
      failures.push_back(failure_line(m, connection.error().message));
      continue;
    }
    auto announce = [&](std::uint64_t received) {
      // Said at the first progress report rather than on connecting, and once for each member, so
      // one that connects but reports no progress is not announced.
      if (announced != m.id) {
        announced = m.id;
        output.to_person(fmt::format("Fetching the layers {} from {}...\n", request.window.text(),
                                     m.id.short_text()));
      }
      if (progress) progress(received);
    };
    const FetchProgress report = announce;
    auto got = co_await fetch_window(*connection, models, request.hash, request.window,
                                     request.name, report);
    connection->close(0, "done");
    if (got) {
      // Kept rather than returned here, so that the endpoint and discovery are closed first.
      delivered = WindowFetched{std::move(*got), m.id};
      break;
    }
    failures.push_back(failure_line(m, got.error().message));
  }
  (*endpoint)->close();
  if (discovery) discovery->close();
  if (delivered) co_return std::move(*delivered);
  // There is at least one failure here, as the candidates were not empty and each one tried either
  // delivered or left a line. The format string indents the first line, the separator the others.
  std::string lines;
  for (const auto& f : failures) lines += (lines.empty() ? "" : "\n  ") + f;
  co_return fail(fmt::format("no member sent the layers {}:\n  {}", request.window.text(), lines));
}

}  // namespace tavrin::service::fetch
