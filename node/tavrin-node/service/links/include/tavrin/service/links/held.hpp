#pragma once
// The models this device holds and how many layers of each: counting them asks the model store
// about every layer of every model, so the list is a cache refreshed in the background at most
// every 30 seconds; the telemetry publisher reads the cached copy.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "tavrin/v1/telemetry.hpp"

#include "tavrin/store/model_store.hpp"

namespace tavrin::service::links {

inline constexpr std::chrono::seconds kHeldRefreshEvery{30};

// One entry per model whose header can be read, in the store's listing order: its hash, the
// number of its layers that are complete here and its layer count. An unreadable layer counts as
// not held; a failed listing gives an empty list. Blocks on the store.
std::vector<v1::HeldModel> count_held_models(const store::ModelStore& store);

// The "held" cache: the moment of the last refresh request and the list of the last finished
// refresh (none before the first request).
class HeldModels {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The refreshes run on `blocking`, which may block on the store.
  HeldModels(boost::asio::any_io_executor blocking, std::shared_ptr<store::ModelStore> store,
             Clock clock = &std::chrono::steady_clock::now);
  HeldModels(const HeldModels&) = delete;
  HeldModels& operator=(const HeldModels&) = delete;

  // A copy of the cached list (empty until the first refresh finished). When there is none yet
  // or the last request is 30 seconds old, a refresh starts; the caller does not wait for it.
  std::vector<v1::HeldModel> held_models();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavrin::service::links
