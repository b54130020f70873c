// The administration commands that change the cluster through the running service: person, key,
// tokens, remove and group, and the one way they find a member from what a person typed.
#include <fmt/format.h>

#include <cstdlib>

#include "call_loop.hpp"
#include "tavrin/cli/values.hpp"
#include "tavrin/commands/service_calls.hpp"
#include "tavrin/common/ascii_case.hpp"
#include "tavrin/device/budget_text.hpp"
#include "tavrin/v1/service.hpp"

namespace tavrin::commands {
namespace asio = boost::asio;

// Carries administration commands to the running service and turns each outcome into one text. A
// command runs a coroutine through run_calls, builds its request there, and gets back a sentence
// or an error; print_when_done writes only the sentence, so a failure prints nothing here.
// Commands that act on a member first resolve what was typed with find_member, then send the id
// found. The API key is read from the environment each time an address is built, and an unset
// variable becomes an empty key, because a std::string can't be made from a null pointer.
api::ServiceAddress service_address(const SocketAddress& api) {
  const char* key = std::getenv("TAVRIN_API_KEY");
  return api::ServiceAddress(api, key != nullptr ? std::string(key) : std::string());
}

namespace {

// The address is taken by value so that the coroutine's frame owns it: a reference could outlive
// the caller's object once the call is suspended.
asio::awaitable<Result<v1::GetClusterResponse>> get_cluster(api::ServiceAddress address) {
  std::string method = "GetCluster";
  v1::GetClusterRequest request;
  co_return co_await api::call_control_api<v1::GetClusterResponse>(std::move(address),
                                                                   std::move(method), request);
}

// One unary call whose answer is only checked to be well formed.
template <class Response, class Request>
asio::awaitable<Result<void>> change(api::ServiceAddress address, std::string method,
                                     Request request) {
  // Response can't be deduced, so the caller names it next to the method string. Nothing ties the
  // two together: change them as a pair.
  auto answer =
      co_await api::call_control_api<Response>(std::move(address), std::move(method), request);
  if (!answer) co_return std::unexpected(answer.error());
  co_return Result<void>{};
}

Result<void> print_when_done(Result<std::string> text, std::ostream& out) {
  if (!text) return std::unexpected(text.error());
  out << *text;
  return {};
}

}  // namespace

// Accepts a member's name in any ASCII case, or the exact start of its id in hex from four
// characters on. "a1b" can therefore match only a name, while "a1b2" can also match an id. A name
// has no precedence over an id: if the query fits one member's name and another's id, it is
// refused as ambiguous.
asio::awaitable<Result<v1::DeviceInfo>> find_member(api::ServiceAddress address,
                                                    std::string query) {
  auto cluster = co_await get_cluster(std::move(address));
  if (!cluster) co_return std::unexpected(cluster.error());
  std::vector<const v1::DeviceInfo*> found;
  // An answer without a cluster leaves the list empty and ends in the same "no member" error as an
  // unknown name.
  if (cluster->cluster) {
    for (const auto& device : cluster->cluster->devices) {
      bool by_name = equal_ascii_case(device.name, query);
      // The id is tried only when the name did not match, and a device without an id can be found
      // by name alone.
      bool by_id =
          !by_name && query.size() >= 4 && device.id && id_hex(device.id).starts_with(query);
      if (by_name || by_id) found.push_back(&device);
    }
  }
  if (found.empty())
    co_return fail(ErrorKind::NotFound, fmt::format("no member is called {}", query));
  if (found.size() > 1)
    co_return fail(
        ErrorKind::Invalid,
        fmt::format("{} members answer to {}: give the start of its id", found.size(), query));
  // The pointers lead into the cluster answer, which ends with this coroutine, so the member is
  // returned as a copy.
  co_return *found.front();
}

Result<void> set_person_command(const cli::Person& person, std::ostream& out) {
  // The lambda captures by reference, and its coroutine reads the command's arguments through it.
  // They all have to stay alive until run_calls returns; the same holds for the other commands
  // here.
  auto text = run_calls<std::string>([&]() -> asio::awaitable<Result<std::string>> {
    auto address = service_address(person.api);
    // The address is passed as a copy because the change below needs it again.
    auto member = co_await find_member(address, person.member);
    if (!member) co_return std::unexpected(member.error());
    v1::SetPersonRequest request;
    request.member = member->id;
    request.role = person.role;
    request.department = person.department;
    request.reserve = person.reserve;
    request.group = person.group;
    std::string method = "SetPerson";
    auto done =
        co_await change<v1::SetPersonResponse>(address, std::move(method), std::move(request));
    if (!done) co_return std::unexpected(done.error());
    // Trimming serves this sentence only; the request carries the department as typed. A blank
    // department leaves out the comma as well, giving "NAME is ROLE now".
    std::string_view department = trim_space(person.department);
    co_return fmt::format("{} is {}{} now, as the computers of the cluster agreed.\n", member->name,
                          person.role,
                          department.empty() ? std::string() : fmt::format(", {}", department));
  });
  return print_when_done(std::move(text), out);
}

Result<void> create_key_command(const cli::KeyAction& key, std::ostream& out) {
  auto text = run_calls<std::string>([&]() -> asio::awaitable<Result<std::string>> {
    // Revoking works on the key's own id, so no member has to be looked up.
    if (const auto* revoke = std::get_if<cli::KeyAction::Revoke>(&key.action)) {
      v1::RevokeKeyRequest request;
      request.id = revoke->id;
      std::string method = "RevokeKey";
      auto address = service_address(revoke->api);
      auto done =
          co_await change<v1::RevokeKeyResponse>(address, std::move(method), std::move(request));
      if (!done) co_return std::unexpected(done.error());
      co_return fmt::format("Revoked {}.\n", revoke->id);
    }
    const auto& create = std::get<cli::KeyAction::Create>(key.action);
    auto address = service_address(create.api);
    v1::CreateKeyRequest request;
    request.name = create.name;
    // Without an owner the request's field stays unset. With one, a name that is unknown or
    // ambiguous ends the command before any key is made.
    if (create.owner) {
      auto owner = co_await find_member(address, *create.owner);
      if (!owner) co_return std::unexpected(owner.error());
      request.owner = owner->id;
    }
    std::string method = "CreateKey";
    // This does not go through change, which drops the answer: the id and the key in it have to be
    // shown.
    auto made =
        co_await api::call_control_api<v1::CreateKeyResponse>(address, std::move(method), request);
    if (!made) co_return std::unexpected(made.error());
    co_return fmt::format(
        "{}  {}\nThe key shows this once: keep it with the program that uses it.\n", made->id,
        made->key);
  });
  return print_when_done(std::move(text), out);
}

namespace {

// "NAME=TOKENS" values, a later name replacing an earlier one.
Result<std::map<std::string, std::uint64_t>> department_limits(
    const std::vector<std::string>& values) {
  std::map<std::string, std::uint64_t> limits;
  for (const auto& value : values) {
    // The split is at the first equals sign and both sides are trimmed, so "Sales = 5000" sets
    // Sales to 5000.
    auto eq = value.find('=');
    if (eq == std::string::npos)
      return fail(ErrorKind::Invalid, "a department's limit is NAME=TOKENS");
    auto tokens = cli::parse_u64(trim_space(std::string_view(value).substr(eq + 1)));
    // One bad value fails the whole list, so the caller never gets only some of the limits.
    if (!tokens) return std::unexpected(tokens.error());
    limits[std::string(trim_space(std::string_view(value).substr(0, eq)))] = *tokens;
  }
  return limits;
}

// The waiting requests for more tokens, one line each.
std::string waiting_requests(const v1::GetClusterResponse& answer, std::int64_t now_unix_ms) {
  // An answer without a cluster reads the same as a cluster with no requests.
  if (!answer.cluster || answer.cluster->requests.empty())
    return "No request for more tokens waits.\n";
  std::string out;
  for (const auto& request : answer.cluster->requests) {
    // This wording stays when no device in the answer has the asker's id, so the request is still
    // listed.
    std::string asker = "a member";
    const std::string member = id_hex(request.member);
    for (const auto& device : answer.cluster->devices)
      if (id_hex(device.id) == member) {
        asker = device.name;
        break;
      }
    // Whole minutes, with the rest cut off: 90,000 ms shows as 1 and 59,999 ms as 0.
    const std::int64_t minutes = (now_unix_ms - request.at_unix_ms) / 60'000;
    // The widths pad and do not cut: a name longer than 24 characters is printed in full and
    // pushes its row to the right.
    out += fmt::format("  {:24} {:>9} tokens  {} min ago  {}\n", asker, request.tokens, minutes,
                       request.reason);
  }
  return out;
}

}  // namespace

Result<void> tokens_command(const cli::TokensAction& tokens, std::ostream& out,
                            std::int64_t now_unix_ms) {
  auto text = run_calls<std::string>([&]() -> asio::awaitable<Result<std::string>> {
    if (const auto* policy = std::get_if<cli::TokensAction::Policy>(&tokens.action)) {
      // The limits are parsed before the address is built or anything is sent, so a malformed one
      // changes nothing in the cluster.
      auto limits = department_limits(policy->department);
      if (!limits) co_return std::unexpected(limits.error());
      v1::SetPolicyRequest request;
      request.earn = policy->earn;
      request.daily = policy->daily;
      request.departments = std::move(*limits);
      request.reserve_percent = policy->reserve;
      std::string method = "SetPolicy";
      auto address = service_address(policy->api);
      auto done =
          co_await change<v1::SetPolicyResponse>(address, std::move(method), std::move(request));
      if (!done) co_return std::unexpected(done.error());
      // Only the sentence chooses between earning and a daily amount; the request above carries
      // both values.
      std::string how = policy->earn ? std::string("earn by giving")
                                     : fmt::format("{} tokens a day", policy->daily);
      co_return fmt::format(
          "Tokens: {}, with {}% for the administrators' reserve, as the cluster agreed.\n", how,
          policy->reserve);
    }
    if (const auto* give = std::get_if<cli::TokensAction::Give>(&tokens.action)) {
      auto address = service_address(give->api);
      // The name is resolved first, so an unknown or ambiguous member stops the gift before any
      // tokens move.
      auto member = co_await find_member(address, give->member);
      if (!member) co_return std::unexpected(member.error());
      v1::GiveTokensRequest request;
      request.member = member->id;
      request.tokens = give->tokens;
      std::string method = "GiveTokens";
      auto done =
          co_await change<v1::GiveTokensResponse>(address, std::move(method), std::move(request));
      if (!done) co_return std::unexpected(done.error());
      co_return fmt::format("Gave {} {} tokens out of the reserve.\n", member->name, give->tokens);
    }
    if (const auto* ask = std::get_if<cli::TokensAction::Ask>(&tokens.action)) {
      // The request names no member, only the amount and the reason.
      v1::AskForMoreRequest request;
      request.tokens = ask->tokens;
      request.reason = ask->reason;
      std::string method = "AskForMore";
      auto address = service_address(ask->api);
      auto done =
          co_await change<v1::AskForMoreResponse>(address, std::move(method), std::move(request));
      if (!done) co_return std::unexpected(done.error());
      co_return fmt::format("Asked the administrators for {} tokens.\n", ask->tokens);
    }
    // The one action here that changes nothing: it reads the cluster and formats it. The time
    // comes from the caller, so the ages shown depend on that value and not on a clock read here.
    if (const auto* requests = std::get_if<cli::TokensAction::Requests>(&tokens.action)) {
      auto address = service_address(requests->api);
      auto cluster = co_await get_cluster(address);
      if (!cluster) co_return std::unexpected(cluster.error());
      co_return waiting_requests(*cluster, now_unix_ms);
    }
    // Every other action has returned by now. std::get throws on anything but Later, so a new
    // action has to be tested above this line.
    const auto& later = std::get<cli::TokensAction::Later>(tokens.action);
    auto address = service_address(later.api);
    auto member = co_await find_member(address, later.member);
    if (!member) co_return std::unexpected(member.error());
    v1::DismissRequestRequest request;
    request.member = member->id;
    std::string method = "DismissRequest";
    auto done =
        co_await change<v1::DismissRequestResponse>(address, std::move(method), std::move(request));
    if (!done) co_return std::unexpected(done.error());
    co_return fmt::format("{}'s request is left for later.\n", member->name);
  });
  return print_when_done(std::move(text), out);
}

Result<void> remove_member_command(const cli::Remove& remove, std::ostream& out) {
  auto text = run_calls<std::string>([&]() -> asio::awaitable<Result<std::string>> {
    auto address = service_address(remove.api);
    auto member = co_await find_member(address, remove.member);
    if (!member) co_return std::unexpected(member.error());
    v1::RemoveMemberRequest request;
    request.member = member->id;
    std::string method = "RemoveMember";
    auto done =
        co_await change<v1::RemoveMemberResponse>(address, std::move(method), std::move(request));
    if (!done) co_return std::unexpected(done.error());
    // The name comes from the record fetched before the removal, so it is still at hand
    // afterwards.
    co_return fmt::format("Removed {}. The computers of the cluster let it in no more.\n",
                          member->name);
  });
  return print_when_done(std::move(text), out);
}

Result<void> set_group_command(const cli::Group& group, std::ostream& out) {
  // Every window is read before anything is sent.
  v1::Budget budget;
  budget.cpu_cores = group.cores;
  for (const auto& text : group.hours) {
    // A window that can't be parsed returns from the command itself, before the coroutine exists.
    auto window = cli::parse_hours_window(text);
    if (!window) return std::unexpected(window.error());
    v1::HoursWindow w;
    w.start_minute = window->start_minute;
    w.end_minute = window->end_minute;
    w.weekdays = window->weekdays;
    budget.hours.push_back(w);
  }
  // The description is made from the same budget that is sent, so the sentence and the request
  // can't differ.
  const std::string described = device::describe_budget(&budget);
  auto text = run_calls<std::string>([&]() -> asio::awaitable<Result<std::string>> {
    v1::SetGroupRequest request;
    request.name = group.name;
    request.budget = budget;
    request.models = group.model;
    // Removal uses the same request, with the budget and models still filled in; this flag tells
    // it apart, and the final sentence follows it.
    request.remove = group.remove;
    std::string method = "SetGroup";
    auto address = service_address(group.api);
    auto done =
        co_await change<v1::SetGroupResponse>(address, std::move(method), std::move(request));
    if (!done) co_return std::unexpected(done.error());
    if (group.remove) co_return fmt::format("The group {} is gone.\n", group.name);
    co_return fmt::format("The group {}: {}, as the cluster agreed.\n", group.name, described);
  });
  return print_when_done(std::move(text), out);
}

}  // namespace tavrin::commands
