// The bodies of the commands that this device answers by itself.
#include "tavrin/commands/local.hpp"

#include <fmt/format.h>

#include "system_text.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/device/report_setting.hpp"
#include "tavrin/device/update_files.hpp"
#include "tavrin/engine_host/engine_location.hpp"
#include "tavrin/network/identity.hpp"

namespace tavrin::commands {
namespace fs = std::filesystem;

// Turns parsed options into an answer text or an error, from this device's probes and the files
// under its data directory; printing is left to the caller. The report setting and the update
// files stay on disk for the service, so those commands return before their effect is seen.
// Recovery and update each hold one of several actions: one is tested first, and what remains is
// handled as the other.
std::string info_command(const cli::Info& info, const device::EngineProbes& probes) {
  auto facts = device::describe_this_device(probes);
  auto engine = engine_host::engine_description(probes.choose_build);
  return info.json ? device::info_json(facts, engine) : device::info_text(facts, engine);
}

// An action that is neither "on" nor "off" changes nothing and only reads the stored setting back.
Result<std::string> report_command(const fs::path& data_dir, const cli::Report& r) {
  if (r.action == "on") {
    std::string address = r.url ? *r.url : device::kCentreReportAddress;
    if (!address.starts_with("https://"))
      return fail(ErrorKind::Invalid, "the centre's address must start with https://");
    if (auto w = device::write_report_setting(data_dir, address); !w)
      return std::unexpected(w.error());
    return fmt::format(
        "Reporting to {}: on. The first report goes a minute after the service starts, then every "
        "five minutes.",
        address);
  }
  if (r.action == "off") {
    // Off is stored as "no address", the same state that the read below reports as off.
    if (auto w = device::write_report_setting(data_dir, std::nullopt); !w)
      return std::unexpected(w.error());
    return std::string("Reporting to the centre: off.");
  }
  auto address = device::read_report_setting(data_dir);
  return address ? fmt::format("Reporting to {}: on.", *address)
                 : std::string("Reporting to the centre: off.");
}

Result<std::string> id_command(const fs::path& data_dir, const cli::Id& id) {
  // A key path given on the command line is used instead of node.key in the data directory, not in
  // addition to it.
  auto key = network::load_or_create_node_key(id.key ? *id.key : data_dir / "node.key");
  if (!key) return std::unexpected(key.error());
  return key->id().text();
}

Result<std::string> recovery_command(const fs::path& data_dir, const cli::RecoveryAction& action,
                                     const Terminal& term, const device::StateAccess& state) {
  if (const auto* save = std::get_if<cli::RecoveryAction::Save>(&action.action))
    return recovery_save(data_dir, save->file, term, state);
  // Only Load may remain here: std::get throws if the variant holds anything else, so a new action
  // needs its own test above.
  return recovery_load(data_dir, std::get<cli::RecoveryAction::Load>(action.action).file, term,
                       state);
}

namespace {

Result<std::string> update_load(const fs::path& data_dir, const cli::UpdateAction::Load& load) {
  auto offer = device::check_offer_file(data_dir, load.file, load.at_once);
  if (!offer) return std::unexpected(offer.error());
  std::string targets;
  for (const auto& file : offer->files) targets += (targets.empty() ? "" : ", ") + file.target;
  return fmt::format(
      "Tavrin {} for {} is checked and kept. Within a minute this computer's service offers it to "
      "the cluster, {} "
      "devices at a time.",
      offer->version, targets, offer->at_once);
}

Result<std::string> update_stop(const fs::path& data_dir) {
  std::error_code ec;
  // A folder that already exists is no error, so stopping can be repeated.
  fs::create_directories(device::updates_path(data_dir), ec);
  if (ec) return fail(ec.message());
  auto w = write_file_atomic(device::stop_path(data_dir), std::string_view());
  if (!w) return fail(system_text(w.error()));
  return std::string("Within a minute this computer's service stops the rollout.");
}

}  // namespace

Result<std::string> update_command(const fs::path& data_dir, const cli::UpdateAction& action) {
  if (const auto* load = std::get_if<cli::UpdateAction::Load>(&action.action))
    return update_load(data_dir, *load);
  return update_stop(data_dir);
}

}  // namespace tavrin::commands
