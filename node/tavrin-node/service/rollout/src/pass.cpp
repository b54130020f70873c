// The update pass over the "updates" files and the agreed rollout.
#include "tavrin/service/rollout/pass.hpp"

#include <system_error>

#include "tavrin/common/files.hpp"
#include "tavrin/common/json_io.hpp"
#include "tavrin/service/rollout/kept.hpp"
#include "tavrin/service/rollout/turn.hpp"

namespace tavrin::service::rollout {
namespace cs = consensus::state;
namespace fs = std::filesystem;

namespace {

// An offer is a few installers' names and signatures: far below this.
constexpr std::uint64_t kOfferFileMost = 1u << 20;

bool running(const std::optional<cs::Rollout>& rollout) { return rollout && !rollout->stopped; }

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

network::Task<void> offer_step(const fs::path& data_dir, RolloutSteps& steps) {
  auto offer = read_offer_file(data_dir);
  if (!offer) co_return;
  const auto rollout = steps.rollout();
  if (running(rollout) && same_offer(rollout->offer, *offer)) {
    remove_quietly(offer_path(data_dir));  // the cluster has taken it
    co_return;
  }
  cs::Change change{cs::change::OfferUpdate{std::move(*offer)}};
  // Refused or waiting for an approval: the file stays for the next pass.
  auto submitting = steps.submit_people(std::move(change));
  if (auto refused = co_await std::move(submitting); !refused) remove_quietly(offer_path(data_dir));
}

network::Task<void> failed_step(RolloutSteps& steps) {
  const auto rollout = steps.rollout();
  if (!running(rollout)) co_return;
  const auto devices = steps.devices();
  if (devices.empty()) co_return;
  auto failed = cs::find_failed_update(*rollout, steps.now_ms(), devices);
  if (!failed) co_return;
  cs::Change change{cs::change::UpdateFailed{std::move(*failed), rollout->offer.version}};
  auto submitting = steps.submit(std::move(change));
  if (auto refused = co_await std::move(submitting)) {
    steps.errors.to_errors(std::string(kStoppingFailed) + *refused + '\n');
  }
}

network::Task<void> stop_step(const fs::path& data_dir, RolloutSteps& steps) {
  std::error_code ec;
  if (!fs::exists(stop_path(data_dir), ec)) co_return;
  if (running(steps.rollout())) {
    cs::Change change{cs::change::StopUpdate{}};
    auto submitting = steps.submit_people(std::move(change));
    if (auto refused = co_await std::move(submitting)) co_return;
  }
  remove_quietly(stop_path(data_dir));
}

}  // namespace

std::optional<cs::Offer> read_offer_file(const fs::path& data_dir) {
  auto text = read_text_file(offer_path(data_dir), kOfferFileMost);
  if (!text) return std::nullopt;
  auto offer = json::from_json<cs::Offer>(*text);
  if (!offer) return std::nullopt;
  return std::move(*offer);
}

network::Task<void> update_pass(fs::path data_dir, RolloutSteps steps) {
  co_await offer_step(data_dir, steps);
  co_await failed_step(steps);
  co_await stop_step(data_dir, steps);
  // The state is read again: the steps above may have changed it.
  if (auto rollout = steps.rollout(); rollout && steps.my_turn(*rollout))
    steps.start_fetch(std::move(*rollout));
}

}  // namespace tavrin::service::rollout
