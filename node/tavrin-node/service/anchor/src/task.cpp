// The anchor task: claiming the anchor's place and keeping the chosen model running.
#include "tavrin/service/anchor/task.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "tavrin/v1/plan.hpp"

#include "tavrin/common/encoding.hpp"
#include "tavrin/consensus/state/signing.hpp"
#include "tavrin/consensus/transport/signed.hpp"
#include "tavrin/network/run.hpp"
#include "tavrin/service/anchor/bodies.hpp"

namespace tavrin::service::anchor {

namespace {

namespace cs = consensus::state;
using namespace std::chrono_literals;

void say(const AnchorHandles& parts, const std::string& line) {
  parts.output.to_errors("tavrin: " + line + "\n");
}

// The hash is left out on purpose: the question is whether the choice is the same, and one of the
// two may have its hash already.
bool same_choice(const AnchorModel& a, const AnchorModel& b) {
  return a.model == b.model && a.quant == b.quant && a.repo == b.repo && a.file == b.file;
}

// Pulls the record's model into the store; the hash of the last added model, or the line's ending.
network::Task<std::expected<std::string, std::string>> fetch(const Anchor& anchor,
                                                             const AnchorModel& record,
                                                             store::HubSource hub) {
  v1::PullModelRequest request;
  // A hub choice goes by repository and file. A catalogue choice puts the model's name in the
  // request's repo field, with the quantization beside it.
  if (!record.file.empty()) {
    request.repo = record.repo;
    request.file = record.file;
  } else {
    request.repo = record.model;
    request.quant = record.quant;
  }
  auto pulling = anchor.siblings().pull(std::move(request), std::move(hub));
  if (!pulling) co_return std::unexpected(std::string("the model store is not open"));
  auto& steps = *pulling;
  // Replaced at each added step, so the last one counts when a pull adds several. An error step
  // ends the fetch even if a hash was seen before.
  std::optional<std::string> hash;
  for (;;) {
    auto item = co_await steps.next();
    if (!item) break;
    if (!*item) co_return std::unexpected(item->error().message);
    if (const auto* added = (*item)->added()) hash = added->blake3;
  }
  if (!hash) co_return std::unexpected(std::string("the model was not added"));
  co_return *hash;
}

// Writes the plan that places nothing, one version past the plan this device follows.
network::Task<bool> stop_running_model(const AnchorHandles& parts) {
  // The plan has no stages, so running_model reads it as nothing running, and the next model can
  // start.
  v1::PlacementPlan stop;
  const auto current = parts.plans.current();
  // One past the current version: 7 gives 8, and with no plan yet the first is 1.
  stop.version = current ? current->version + 1 : 1;
  const auto& log = parts.cluster_log;
  cs::Command command = cs::sign_plan(log->parts().node_key, stop.encode_to_bytes());
  auto writing = log->write(std::move(command));
  // write gives back a value when it fails, so the negation makes true mean that the log took the
  // plan.
  co_return !co_await std::move(writing);
}

network::Task<void> start_model(const Anchor& anchor, std::string hash, std::string& last_wait) {
  v1::RunModelRequest request;
  request.model = std::move(hash);
  auto starting = anchor.siblings().start_model(std::move(request), last_wait);
  co_await std::move(starting);
}

// One pass, while this node leads; false once another computer is the anchor.
network::Task<bool> pass(const std::shared_ptr<const Anchor>& anchor, const std::string& own_id,
                         std::string& last_wait, const store::HubSource& hub) {
  const AnchorHandles& parts = anchor->handles();
  // Used without a null check: anchor_task returns before its first pass when there is no cluster
  // log.
  const auto& log = parts.cluster_log;
  // True keeps the task going: this device may lead at a later pass.
  if (!log->is_leader()) co_return true;
  const auto agreed = log->agreed();
  // The place is claimed only while nobody holds it. The pass ends after the claim, taken or not,
  // and the next one works from the agreed state.
  if (agreed->anchors.empty()) {
    cs::Change claim = cs::change::SetAnchors{{own_id}};
    auto claiming = submit_anchor_change(parts, std::move(claim));
    if (co_await std::move(claiming)) say(parts, "this computer is the cluster's anchor");
    co_return true;
  }
  if (!agreed->anchors.contains(own_id)) co_return false;
  const auto running = running_model(*agreed);
  const auto record = read_anchor_model(parts.data);
  // With no chosen model a running one is left alone; an empty hash is passed to start_model only
  // when nothing runs.
  if (!record) {
    if (!running) {
      auto starting = start_model(*anchor, std::string(), last_wait);
      co_await std::move(starting);
    }
    co_return true;
  }
  // Fetching takes up the whole pass. The next pass reads the record again and, with the hash now
  // in it, goes on to start the model.
  if (!record->hash) {
    auto fetching = fetch_chosen_model(anchor, *record, hub);
    co_await std::move(fetching);
    co_return true;
  }
  // The record has a hash here, so no running model compares as different and falls through to the
  // start.
  if (running == record->hash) co_return true;
  if (running) {
    auto stopping = stop_running_model(parts);
    // If the log does not take the stop, the new model is not started over the old one; the next
    // pass tries again.
    if (!co_await std::move(stopping)) co_return true;
  }
  auto starting = start_model(*anchor, *record->hash, last_wait);
  co_await std::move(starting);
  co_return true;
}

}  // namespace

network::Task<bool> fetch_chosen_model(std::shared_ptr<const Anchor> anchor, AnchorModel record,
                                       store::HubSource hub) {
  const AnchorHandles& parts = anchor->handles();
  say(parts, "the anchor fetches " + record.model);
  auto fetching = fetch(*anchor, record, std::move(hub));
  auto fetched = co_await std::move(fetching);
  // The record keeps its empty hash after a failure, so the next pass of the leading anchor
  // fetches again.
  if (!fetched) {
    say(parts, "the anchor could not fetch " + record.model + ": " + fetched.error());
    co_return false;
  }
  // The model route may have chosen another model meanwhile: that newer choice stays.
  auto now = read_anchor_model(parts.data);
  // The hash belongs to the model that was fetched. Writing it under a newer choice would make the
  // task run the wrong model.
  if (!now || !same_choice(*now, record)) co_return false;
  record.hash = *fetched;
  write_anchor_model(parts.data, record);
  co_return true;
}

network::Task<bool> submit_anchor_change(AnchorHandles parts, cs::Change change) {
  if (!parts.cluster_key || !parts.cluster_log) co_return false;
  const auto& log = parts.cluster_log;
  // Nothing is signed until the log is seeded; callers see the same false as for a refused write.
  if (!log->seeded()) co_return false;
  // The count of agreed changes is read just before signing, because it goes into the signed
  // change.
  const std::uint64_t n = log->agreed()->changes;
  const auto secret = parts.cluster_key->signing_key();
  const auto key = cs::SigningKey::from_seed(secret.first<32>());
  cs::Command command = consensus::transport::sign_change_now(key, n, change);
  auto writing = log->write(std::move(command));
  co_return !co_await std::move(writing);
}

std::optional<std::string> running_model(const cs::Agreed& agreed) {
  if (!agreed.plan) return std::nullopt;
  auto plan = v1::PlacementPlan::decode(*agreed.plan);
  // A plan without stages, such as the one stop_running_model writes, counts as nothing running.
  if (!plan || plan->stages.empty() || !plan->model || plan->model->name.empty())
    return std::nullopt;
  // pass compares this text directly with the record's hash, so both have to use the same
  // hexadecimal form.
  return to_hex(plan->model->blake3);
}

// The wait between passes while the cluster's log elects its first leader.
constexpr std::chrono::milliseconds kElectingWait{1000};

network::Task<void> anchor_task(std::weak_ptr<const Anchor> anchor, store::HubSource hub,
                                std::chrono::milliseconds pass_every) {
  std::string own_id;
  {
    // The inner block drops this hold before the loop starts. The wanted file and the cluster key
    // are looked at once, here, and not in later passes.
    auto held = anchor.lock();
    if (!held) co_return;
    const AnchorHandles& parts = held->handles();
    if (!std::filesystem::exists(parts.data / kAnchorWantedFile)) co_return;
    if (!parts.cluster_key || !parts.cluster_log) co_return;
    own_id = parts.self.text();
  }
  // Lives outside the loop so that start_model gets back on each pass what it left there on the
  // one before.
  std::string last_wait;
  for (;;) {
    bool electing = false;
    {
      // Released at the end of this block, before the sleep, so a waiting task does not keep the
      // anchor alive.
      auto held = anchor.lock();
      if (!held) co_return;
      auto passing = pass(held, own_id, last_wait, hub);
      if (!co_await std::move(passing)) co_return;
      // Without a leader the wait shrinks to the smaller of the two times: 30 s becomes 1 s, while
      // a pass_every of 200 ms stays 200 ms.
      electing = !held->handles().cluster_log->raft()->status().leader.has_value();
    }
    // A log that has no leader yet (it has just started) elects one within seconds, and only the
    // leader claims the anchor: look again soon rather than a whole pass later.
    co_await network::sleep_for(electing ? std::min(pass_every, kElectingWait) : pass_every);
  }
}

}  // namespace tavrin::service::anchor
