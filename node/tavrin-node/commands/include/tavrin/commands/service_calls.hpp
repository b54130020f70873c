#pragma once
// The bodies of the commands that act through this device's running service, over the control
// API's client. Each prints its lines to `out` only once its last call has succeeded, and returns
// the first error otherwise.
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string_view>

#include "tavrin/api/client.hpp"
#include "tavrin/cli/records.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/v1/device.hpp"

namespace tavrin::commands {

// Where a command reaches the service: its `--api` address, with the key of TAVRIN_API_KEY when
// that is set and not empty (a service that listens beyond this computer wants it).
api::ServiceAddress service_address(const SocketAddress& api);

// The one member of the cluster that a person's query names: a device's name (letters A to Z in
// either case), or, from 4 characters, the start of its id in lower-case hexadecimal.
boost::asio::awaitable<Result<v1::DeviceInfo>> find_member(api::ServiceAddress address,
                                                           std::string query);

// `members`: the members from this device's state store, or from the running service when the
// service holds the store.
Result<void> members_command(const std::filesystem::path& data_dir, const cli::Members& members,
                             std::ostream& out);
Result<void> print_service_members(const api::ServiceAddress& address, std::ostream& out);

// `relay list`, `relay add` and `relay remove`: through the service with `--api`, else in the
// store.
Result<void> relay_command(const std::filesystem::path& data_dir, const cli::RelayAction& relay,
                           std::ostream& out);

Result<void> audit_command(const cli::Audit& audit, std::ostream& out);
Result<void> measure_command(const cli::Measure& measure, std::ostream& out);
Result<void> batch_command(const cli::Batch& batch, std::ostream& out);

Result<void> set_person_command(const cli::Person& person, std::ostream& out);
Result<void> create_key_command(const cli::KeyAction& key, std::ostream& out);
// `now_unix_ms` dates the waiting requests that `tokens requests` lists.
Result<void> tokens_command(const cli::TokensAction& tokens, std::ostream& out,
                            std::int64_t now_unix_ms);
Result<void> remove_member_command(const cli::Remove& remove, std::ostream& out);
Result<void> set_group_command(const cli::Group& group, std::ostream& out);

// `job`: every non-blank line of the question file asked in turn, one JSON line per answer.
Result<void> job_command(const cli::Job& job, std::ostream& out);

}  // namespace tavrin::commands
