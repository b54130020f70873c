#pragma once
// `ModelNamesPort`: what the model-serving routes read of the node beside its questions: the
// documents of the data directory that shape them, and the model that the cluster runs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace tavrin::api {

// The model of the newest plan (highest version, the later one on a tie) that has a stage, with
// the context that plan gives it in tokens (0 when the plan says none).
struct RunningModel {
  std::string name;
  std::uint32_t context = 0;
};
class ClusterPort;
// That model among the plans of the cluster's state as `cluster` gives it; none when no plan has a
// stage or it names no model.
boost::asio::awaitable<std::optional<RunningModel>> running_model_of(ClusterPort& cluster);

class ModelNamesPort {
 public:
  virtual ~ModelNamesPort() = default;

  // The documents as JSON texts: a model's entry of the styles (the empty style when it has
  // none), the feature switches, and the model names. They read files and may block.
  virtual std::string model_style(std::string_view model) const = 0;
  virtual std::string api_features() const = 0;
  virtual std::string model_names() const = 0;
  // The model that the cluster runs now, as its state says (`running_model_of`).
  virtual boost::asio::awaitable<std::optional<RunningModel>> running_model() = 0;
};

}  // namespace tavrin::api
