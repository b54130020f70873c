// The held-models cache and its refresh.
#include "tavrin/service/links/held.hpp"

#include <boost/asio/post.hpp>
#include <spdlog/spdlog.h>

#include "tavrin/service/status/named.hpp"

namespace tavrin::service::links {
namespace asio = boost::asio;

std::vector<v1::HeldModel> count_held_models(const store::ModelStore& models) {
  std::vector<v1::HeldModel> out;
  auto tags = store::list_model_tags(models);
  if (!tags) {
    spdlog::debug("held models: {}", tags.error().message);
    return out;
  }
  for (const auto& tag : *tags) {
    auto model = store::read_model_header(models, tag.hash.hex());
    if (!model) {
      spdlog::debug("held models: {} left out: {}", tag.name, model.error().message);
      continue;
    }
    const std::uint32_t n = model->layer_count();
    std::uint32_t held = 0;
    // Layers 0 .. N-1 only: the output head (N:N+1) is not a layer here.
    for (std::uint32_t i = 0; i < n; ++i) {
      auto missing = store::window_missing_bytes(models, *model, LayerWindow{i, i + 1});
      if (missing && *missing == 0) ++held;
    }
    v1::HeldModel entry;
    entry.hash = Bytes(tag.hash.bytes.begin(), tag.hash.bytes.end());
    entry.layers = held;
    entry.layer_count = n;
    out.push_back(std::move(entry));
  }
  return out;
}

struct HeldCache {
  std::optional<std::chrono::steady_clock::time_point> requested;
  std::optional<std::vector<v1::HeldModel>> list;
};

struct HeldModels::State {
  asio::any_io_executor blocking;
  std::shared_ptr<store::ModelStore> store;
  Clock clock;
  status::Named<HeldCache> held{"held"};
};

HeldModels::HeldModels(asio::any_io_executor blocking, std::shared_ptr<store::ModelStore> store,
                       Clock clock)
    : state_(std::make_shared<State>()) {
  state_->blocking = std::move(blocking);
  state_->store = std::move(store);
  state_->clock = std::move(clock);
}

namespace {

// Counts the held models and swaps the new list in; the lock is not held while the store is read.
// Refreshes that overlap finish in any order: the last one to finish wins.
void refresh_held_models(const std::shared_ptr<HeldModels::State>& state) {
  auto list = state->store ? count_held_models(*state->store) : std::vector<v1::HeldModel>{};
  state->held.with([&](HeldCache& cache) {
    if (cache.list) cache.list = std::move(list);
  });
}

}  // namespace

std::vector<v1::HeldModel> HeldModels::held_models() {
  const auto now = state_->clock();
  bool refresh = false;
  auto copy = state_->held.with([&](HeldCache& cache) {
    if (cache.list && cache.requested && now - *cache.requested < kHeldRefreshEvery)
      return *cache.list;
    cache.requested = now;
    if (!cache.list) cache.list.emplace();
    refresh = true;
    return *cache.list;
  });
  if (refresh) asio::post(state_->blocking, [state = state_] { refresh_held_models(state); });
  return copy;
}

}  // namespace tavrin::service::links
