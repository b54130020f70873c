// The cluster's commands that read or change it through the running service (members, relay with
// --api, audit, measure, batch), and the store-side forms of members and relay.
#include <fmt/format.h>

#include <fstream>

#include "call_loop.hpp"
#include "system_text.hpp"
#include "tavrin/accounts/audit.hpp"
#include "tavrin/commands/service_calls.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/device/state_store.hpp"
#include "tavrin/network/relay.hpp"
#include "tavrin/v1/service.hpp"

namespace tavrin::commands {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Carries out the cluster commands in one of two ways: by a call to the running service, made on a
// private loop through run_calls, or by reading and changing this device's state store directly.
// The listing of members tries the store first and turns to the service when the store does not
// open, while adding or removing a relay picks its way by whether an address was given. Text is
// assembled before it is written, so a failed step returns its error with nothing printed.
std::string_view platform_name(int platform) {
  switch (platform) {
    case 1: return "Linux";
    case 2: return "Windows";
    case 3: return "macOS";
    case 4: return "Android";
    case 5: return "iOS";
    case 6: return "Browser";
    default: return "\u2014";
  }
}

std::string shown_name(const std::string& name) {
  return name.empty() ? "(not heard from yet)" : name;
}

// What the person behind a device is in the cluster: role, department, tokens left.
std::string standing(const v1::ClusterSnapshot& cluster, const v1::DeviceInfo& device) {
  // The first person whose member id equals the device's id decides the text; a device that no
  // person matches gets an empty one.
  const std::string id = id_hex(device.id);
  for (const auto& person : cluster.people) {
    // Presence is compared besides the hexadecimal text because id_hex gives an empty string for a
    // missing id, which would otherwise equal an id whose key is empty.
    if (person.member.has_value() != device.id.has_value() || id_hex(person.member) != id) continue;
    std::string text = person.role;
    if (!person.department.empty()) text = fmt::format("{} \u00b7 {}", text, person.department);
    // A negative count leaves this part out, while 0 is still shown. A role "lead" in department
    // "Physics" with 500 left reads "lead · Physics · 500 tokens left".
    if (person.tokens_left >= 0)
      text = fmt::format("{} \u00b7 {} tokens left", text, person.tokens_left);
    return text;
  }
  return {};
}

// One call whose answer the command prints a fixed note for.
template <class Response, class Request>
Result<void> call_then_print(const SocketAddress& api, std::string method, Request request,
                             std::string note, std::ostream& out) {
  // The coroutine reaches its captures through the closure, which run_calls keeps until its loop
  // has ended, so capturing by reference holds. The method name is moved out, so the closure
  // serves a single call.
  auto done = run_calls<Response>([&]() -> asio::awaitable<Result<Response>> {
    auto address = service_address(api);
    co_return co_await api::call_control_api<Response>(std::move(address), std::move(method),
                                                       request);
  });
  if (!done) return std::unexpected(done.error());
  out << note;
  return {};
}

// Relays are read only for a device that belongs to a cluster. The outer result tells whether the
// read worked, the inner value whether there is a membership.
Result<std::vector<std::string>> stored_relays(const device::StateStore& store) {
  auto membership = device::read_membership(store);
  if (!membership) return std::unexpected(membership.error());
  if (!*membership) return fail(ErrorKind::NotFound, "this device belongs to no cluster");
  return device::read_relays(store);
}

// Two relay texts name the same address when both read and their URLs agree; two that do not read
// count as the same.
bool same_relay(std::string_view a, std::string_view b) {
  auto ra = network::parse_relay_address(a);
  auto rb = network::parse_relay_address(b);
  // With at least one unreadable text, the answer is true only when both are unreadable, so a
  // readable address never matches an unreadable one. Past this line both can be dereferenced.
  if (!ra || !rb) return !ra && !rb;
  return ra->url == rb->url;
}

}  // namespace

// Shows the service's view, which has more than the store's listing: the standing of the person
// behind each device, and a notice when the state may be out of date.
Result<void> print_service_members(const api::ServiceAddress& address, std::ostream& out) {
  auto answer =
      run_calls<v1::GetClusterResponse>([&]() -> asio::awaitable<Result<v1::GetClusterResponse>> {
        std::string method = "GetCluster";
        v1::GetClusterRequest request;
        co_return co_await api::call_control_api<v1::GetClusterResponse>(address, std::move(method),
                                                                         request);
      });
  if (!answer) return std::unexpected(answer.error());
  // An answer without a cluster becomes an empty snapshot, which prints as a heading with no name
  // or id and no device lines.
  v1::ClusterSnapshot cluster = answer->cluster ? *answer->cluster : v1::ClusterSnapshot{};
  std::string short_id;
  if (cluster.id) {
    const auto& key = cluster.id->ed25519_public_key;
    // At most 8 bytes of the key are shown, which makes 16 hexadecimal digits, the same length
    // that the store's listing cuts its cluster id to. The min keeps a shorter key from being read
    // past its end.
    short_id =
        to_hex(std::span<const std::uint8_t>(key.data(), std::min<std::size_t>(key.size(), 8)));
  }
  std::string text = fmt::format("{} \u2014 cluster {}\n", cluster.name, short_id);
  // Each device shows the first 10 digits of its id, and find_member takes such a start from 4
  // characters on. A device without an id leaves that column blank.
  for (const auto& device : cluster.devices)
    text += fmt::format("  {:<24} {:<8} {:<10} {}\n", shown_name(device.name),
                        platform_name(static_cast<int>(device.platform)),
                        id_hex(device.id).substr(0, 10), standing(cluster, device));
  // The device that answered may show a state that the cluster has since passed.
  if (!cluster.state_stale.empty())
    text += fmt::format("The cluster may have changed since: {}\n", cluster.state_stale);
  out << text;
  return {};
}

Result<void> members_command(const fs::path& data_dir, const cli::Members& members,
                             std::ostream& out) {
  auto store = device::open_state_store(data_dir);
  // Every failure to open the store leads here, not only a store held by the service. That is why
  // a second failure reports both messages, under the kind of the service's error.
  if (!store) {
    // The running service holds the store: ask it instead.
    std::ostringstream listing;
    auto service = print_service_members(service_address(members.api), listing);
    if (!service)
      return fail(
          service.error().kind,
          fmt::format("{}; and the service: {}", store.error().message, service.error().message));
    out << listing.str();
    return {};
  }
  auto membership = device::read_membership(*store);
  if (!membership) return std::unexpected(membership.error());
  if (!*membership) return fail(ErrorKind::NotFound, "this device belongs to no cluster");
  auto records = device::load_members(*store);
  if (!records) return std::unexpected(records.error());
  std::string text = fmt::format("{} \u2014 cluster {}\n", (*membership)->cluster_name,
                                 (*membership)->cluster_id.text().substr(0, 16));
  // platform_name takes a plain number, so the platforms in the stored records must be numbered as
  // those in the service's answer are.
  for (const auto& m : *records)
    text += fmt::format("  {:<24} {:<8} {}\n", shown_name(m.device.name),
                        platform_name(static_cast<int>(m.device.platform)), m.id.short_text());
  out << text;
  return {};
}

Result<void> relay_command(const fs::path& data_dir, const cli::RelayAction& relay,
                           std::ostream& out) {
  if (const auto* add = std::get_if<cli::RelayAction::Add>(&relay.action)) {
    // The address is parsed before the two ways part, so a malformed one is refused without a call
    // to the service and without opening the store.
    auto parsed = network::parse_relay_address(add->url);
    if (!parsed) return std::unexpected(parsed.error());
    if (add->api) {
      v1::UpdateClusterRequest request;
      request.add_relay = add->url;
      return call_then_print<v1::UpdateClusterResponse>(
          *add->api, "UpdateCluster", request,
          "Added: the cluster's devices use it from their next start.\n", out);
    }
    auto store = device::open_state_store(data_dir);
    if (!store) return std::unexpected(store.error());
    auto relays = stored_relays(*store);
    if (!relays) return std::unexpected(relays.error());
    // An entry with the same URL is dropped before the new text is appended, so adding an address
    // again keeps one entry, moves it to the end and takes over the newly typed text, token
    // included.
    std::erase_if(*relays, [&](const std::string& r) { return same_relay(r, add->url); });
    relays->push_back(add->url);
    if (auto saved = device::save_relays(*store, *relays); !saved) return saved;
    out << "Added. Restart tavrin-node serve to use it; new tickets name it.\n";
    return {};
  }
  if (const auto* remove = std::get_if<cli::RelayAction::Remove>(&relay.action)) {
    if (remove->api) {
      v1::UpdateClusterRequest request;
      request.remove_relay = remove->url;
      return call_then_print<v1::UpdateClusterResponse>(
          *remove->api, "UpdateCluster", request,
          "Removed: the cluster's devices stop using it from their next start.\n", out);
    }
    auto store = device::open_state_store(data_dir);
    if (!store) return std::unexpected(store.error());
    auto relays = stored_relays(*store);
    if (!relays) return std::unexpected(relays.error());
    // The erased count tells whether anything matched. At 0 the command ends with NotFound before
    // saving, so the stored list stays as it was. The argument is not parsed up front, so an entry
    // that does not read can still be removed by a text that does not read either.
    if (std::erase_if(*relays, [&](const std::string& r) { return same_relay(r, remove->url); }) ==
        0)
      return fail(ErrorKind::NotFound,
                  fmt::format("{} is not a relay of this device", remove->url));
    if (auto saved = device::save_relays(*store, *relays); !saved) return saved;
    out << "Removed. Restart tavrin-node serve to stop using it.\n";
    return {};
  }
  auto store = device::open_state_store(data_dir);
  if (!store) return std::unexpected(store.error());
  auto relays = stored_relays(*store);
  if (!relays) return std::unexpected(relays.error());
  if (relays->empty()) {
    out << "No relays: devices meet only on one network. Add one with tavrin-node relay add "
           "<url>.\n";
    return {};
  }
  std::string text;
  // The whole list is built before printing, so one stored entry that does not parse ends the
  // command with its error and no partial list.
  for (const auto& r : *relays) {
    auto parsed = network::parse_relay_address(r);
    if (!parsed) return std::unexpected(parsed.error());
    // Only the presence of a token is noted; its value is not added to the line.
    text += parsed->url + (parsed->token ? " (with a token)" : "") + "\n";
  }
  out << text;
  return {};
}

Result<void> audit_command(const cli::Audit& audit, std::ostream& out) {
  auto answer =
      run_calls<v1::GetAuditResponse>([&]() -> asio::awaitable<Result<v1::GetAuditResponse>> {
        auto address = service_address(audit.api);
        std::string method = "GetAudit";
        v1::GetAuditRequest request;
        co_return co_await api::call_control_api<v1::GetAuditResponse>(std::move(address),
                                                                       std::move(method), request);
      });
  if (!answer) return std::unexpected(answer.error());
  // This refers into the answer rather than copying it, so it must not be read after the PDF
  // branch has moved both tables away.
  const std::string& table = audit.usage ? answer->usage_csv : answer->changes_csv;
  if (!audit.out) {
    out << table;
    return {};
  }
  std::string ext = audit.out->extension().string();
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a plain char can hold. "Audit.PDF" thus gives ".pdf" and takes the PDF branch.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".pdf") {
    // The report for an inspector holds both tables, whichever --usage chose.
    auto pdf = accounts::audit_report_pdf(
        {std::move(answer->changes_csv), std::move(answer->usage_csv)}, "");
    if (!pdf) return std::unexpected(pdf.error());
    auto written = write_file_atomic(*audit.out, *pdf);
    if (!written) return fail(written.error().kind, system_text(written.error()));
    out << fmt::format("The report for an inspector is written to {}.\n", audit.out->string());
    return {};
  }
  // Any other extension, or none, gets the chosen CSV table unchanged.
  auto written = write_file_atomic(*audit.out, table);
  if (!written) return fail(written.error().kind, system_text(written.error()));
  out << fmt::format("Written to {}.\n", audit.out->string());
  return {};
}

Result<void> measure_command(const cli::Measure& measure, std::ostream& out) {
  return call_then_print<v1::MeasureAllResponse>(
      measure.api, "MeasureAll", v1::MeasureAllRequest{},
      "Every device measures itself again within a minute; the next plan places them by what it "
      "measured.\n",
      out);
}

Result<void> batch_command(const cli::Batch& batch, std::ostream& out) {
  auto answer = run_calls<v1::CreateTicketResponse>(
      [&]() -> asio::awaitable<Result<v1::CreateTicketResponse>> {
        auto address = service_address(batch.api);
        std::string method = "CreateBatch";
        v1::CreateBatchRequest request;
        request.name = batch.name;
        request.group = batch.group;
        request.devices = batch.devices;
        request.hours = batch.hours;
        co_return co_await api::call_control_api<v1::CreateTicketResponse>(
            std::move(address), std::move(method), request);
      });
  if (!answer) return std::unexpected(answer.error());
  // The payload appears twice: alone on the first line, ready to copy, and again inside the join
  // command to run on each computer.
  out << fmt::format(
      "{}\nOn each computer, by hand or by your IT tools: tavrin-node join {}\n"
      "Each waits for you: let it in from the panel's Organization page, or refuse it.\n",
      answer->qr_payload, answer->qr_payload);
  return {};
}

}  // namespace tavrin::commands
