/*
 * Runs the commands that found a cluster, admit a device to it or enter one, and prints their
 * success lines on standard output. Creating is a plain call into the device code, while inviting
 * and joining are coroutines that run_to_end drives on an io_context of their own until they
 * finish. Errors go back to the caller as a Result, so a success line is printed after the whole
 * flow has succeeded.
 */
#include "tavrin/joining/commands.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <iostream>

#include "tavrin/device/cluster_records.hpp"
#include "tavrin/joining/invite.hpp"
#include "tavrin/joining/join.hpp"
#include "tavrin/membership/ticket.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/platform/system_facts.hpp"

namespace tavrin::joining {

namespace asio = boost::asio;

namespace {

// Runs one flow to its end on a runtime of its own (the endpoint wants a single thread).
template <class T>
Result<T> run_to_end(std::function<Task<Result<T>>()> flow) {
  asio::io_context io;
  std::optional<Result<T>> result;
  std::exception_ptr error;
  asio::co_spawn(io, flow(), [&](std::exception_ptr e, Result<T> r) {
    error = e;
    if (!e) result = std::move(r);
  });
  // Blocks until the coroutine and its handler are done, so the locals the handler captured by
  // reference are still alive when it writes them. An exception leaves `result` empty, and its
  // text gives way to the general message below.
  io.run();
  if (error || !result) return fail("the command stopped unexpectedly");
  return std::move(*result);
}

std::string short_cluster_id(const ClusterId& id) { return id.text().substr(0, 16); }

}  // namespace

v1::DeviceInfo this_device_info() {
  v1::DeviceInfo d;
  d.name = platform::host_name();
  d.computer = platform::boot_id();
  d.platform = v1::PLATFORM_LINUX;
  d.os_version = platform::os_long_version();
  d.cpu_model = platform::cpu_brand();
  auto cores = platform::physical_cores();
  // Physical cores when they are known, else logical processors, capped at 4294967295 so that the
  // narrowing cast cannot wrap.
  d.cpu_cores = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(cores ? *cores : platform::logical_processors(), 0xffffffffu));
  d.memory_total_bytes = platform::memory_total_bytes();
  d.agent_version = "0.1.0";
  d.ledger_version = 2;  // reads and writes signed ledger batches
  d.ring_version = 2;
  return d;
}

Result<void> create_command(const std::filesystem::path& data_dir, const std::string& name,
                            const std::vector<std::string>& relays) {
  // Goes to create_home_cluster as a callback, which chooses the folder; the key is loaded or made
  // there and just its id is handed back.
  auto node_id_of = [](const std::filesystem::path& dir) -> Result<NodeId> {
    auto key = network::load_or_create_node_key(dir / "node.key");
    if (!key) return std::unexpected(key.error());
    return key->id();
  };
  auto created =
      device::create_home_cluster(data_dir, name, this_device_info(), relays, node_id_of);
  if (!created) return std::unexpected(created.error());
  std::cout << fmt::format("Created {} (cluster {}).\n", created->cluster_name,
                           short_cluster_id(created->cluster_id));
  std::cout << "Add a device with: tavrin-node invite\n";
  return {};
}

Result<void> invite_command(const std::filesystem::path& data_dir, InviteOptions options) {
  auto name = run_to_end<std::string>([&] { return run_invite(data_dir, options, std::cout, 0); });
  if (!name) return std::unexpected(name.error());
  // The name arrives as the other device sent it, so control characters are removed before it
  // reaches the terminal.
  std::cout << printable_name(*name) << " joined the cluster.\n";
  return {};
}

Result<void> join_command(const std::filesystem::path& data_dir, const std::string& ticket_text,
                          const std::optional<std::string>& name) {
  auto ticket = membership::decode_join_ticket(ticket_text);
  if (!ticket) return std::unexpected(ticket.error());
  v1::DeviceInfo device = this_device_info();
  if (name) device.name = *name;
  // The symbols are shown, but no SymbolsCheck is passed: a person handed over this ticket, so
  // this device asks no question before keeping the membership.
  auto joined = run_to_end<device::ClusterMembership>(
      [&] { return join_with_ticket(data_dir, *ticket, device, terminal_reporter(std::cout)); });
  if (!joined) return std::unexpected(joined.error());
  std::cout << "Joined " << joined->cluster_name << ".\n";
  return {};
}

}  // namespace tavrin::joining
