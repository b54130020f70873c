#pragma once
// The files that the engines of this device load: the part's windows of a model, read from the
// store or fetched from a member where it lacks them, and checked against the model's hash. The
// fetches' concern gives them; a run and a layer's timing ask for them before every engine start.
#include <filesystem>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tavrin/v1/plan.hpp"

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/types/layer_window.hpp"

namespace tavrin::service::runs {

class ModelFiles {
 public:
  virtual ~ModelFiles() = default;
  // The checked file of the model `hash`'s `windows`, fetched for `plan` where the store lacks
  // them; `blocking` runs the store's work.
  virtual boost::asio::awaitable<Result<std::filesystem::path>> ready_model(
      Bytes hash, std::vector<LayerWindow> windows, v1::PlacementPlan plan,
      boost::asio::any_io_executor blocking) = 0;
};

}  // namespace tavrin::service::runs
