#pragma once
// `ModelsPort`: the models of this device's store and the cluster's running one: run, stop,
// list, the built-in catalogue, the files found on the computer and a pull from the hub.
#include <boost/asio/awaitable.hpp>

#include "tavrin/v1/models.hpp"
#include "tavrin/v1/service.hpp"

#include "tavrin/api/port.hpp"

namespace tavrin::api {

// The steps of a model pull, in order; a failed pull is the last item.
using PullStream = StepChannel<v1::PullModelResponse>::Stream;

class ModelsPort {
 public:
  virtual ~ModelsPort() = default;

  // The built-in catalogue of models; it cannot fail.
  virtual v1::ListCatalogResponse list_catalog() = 0;

  // Operations with a default answer.
  // Places a model of this device's store on the cluster (a dry run only answers the plan).
  virtual Later<v1::RunModelResponse> run_model(v1::RunModelRequest request);
  // Publishes the plan that places nothing.
  virtual Later<v1::StopModelResponse> stop_model();
  virtual Later<v1::ListModelsResponse> list_models();
  virtual Later<v1::FindModelFilesResponse> find_model_files();
  // `from_this_computer`: the call carries no remote caller's identity.
  virtual boost::asio::awaitable<PullStream> pull_model(v1::PullModelRequest request,
                                                        bool from_this_computer);
};

}  // namespace tavrin::api
