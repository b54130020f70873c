#pragma once
// The models of this device as the control API shows them: the list of the model store's models,
// and a pull that adds one (from a model hub or a file) with its progress streamed to the caller.
#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tavrin/v1/models.hpp"

#include "tavrin/api/port.hpp"
#include "tavrin/api/step_channel.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/common/task_group.hpp"
#include "tavrin/service/runs/start_model.hpp"
#include "tavrin/store/hub_download.hpp"
#include "tavrin/store/model_store.hpp"

namespace tavrin::service::runs {

using PullSteps = api::StepChannel<v1::PullModelResponse>;

// One entry per tag, in the store's order. A model whose header cannot be read is left out; any
// other failure of the store refuses the whole list (kind internal). Blocks on the store.
api::Answer<v1::ListModelsResponse> list_models(const store::ModelStore& store);
// The built-in catalogue of models, its seven entries in order.
v1::ListCatalogResponse catalog_response();
// The model-serving documents of the data directory as JSON texts: a model's style, the feature
// switches and the model names.
std::string model_style_text(const std::filesystem::path& data, std::string_view model);
std::string api_features_text(const std::filesystem::path& data);
std::string model_names_text(const std::filesystem::path& data);

// The GGUF files of at least 50 MiB in this computer's usual folders (the data directory's
// downloads first), largest first, found on the ring's blocking pool; a walk that breaks down
// answers an empty list.
boost::asio::awaitable<v1::FindModelFilesResponse> find_model_files(std::filesystem::path data);

// The store's pull: sends `Progress` steps and, at its end, `Added`; gives nothing or the failure.
// `from_this_computer`: the call carries no remote caller (the pull decides what a remote call may
// do).
using ModelPull = std::function<boost::asio::awaitable<Result<void>>(
    v1::PullModelRequest request, PullSteps::Sender steps, bool from_this_computer)>;

// The pull of this device's model store: a file of this computer (only for a call from this
// computer), or a file that `hub` serves, downloaded into the store's downloads folder; it runs on
// a blocking thread and sends "downloading" and "hashing" progress, then the added model. A store
// that is not open fails the pull.
ModelPull store_pull(std::shared_ptr<store::ModelStore> models, store::HubSource hub);

// Starts `pull` as a task of `owner` and answers the stream of its steps, read on `reader`. A
// failed pull is the stream's last item. The pull goes on when the stream is dropped (its steps are
// then dropped) and ends when the pull ends, or when `owner` ends it.
PullSteps::Stream pull_model(TaskGroup& owner, boost::asio::any_io_executor reader, ModelPull pull,
                             v1::PullModelRequest request, bool from_this_computer);

}  // namespace tavrin::service::runs
