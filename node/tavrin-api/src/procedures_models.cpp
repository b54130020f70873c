// The procedures of models: running, stopping, listing and finding them.
#include "procedures.hpp"

#include "tavrin/api/connect.hpp"

namespace tavrin::api {

void add_model_procedures(Procedures& out, const std::shared_ptr<ClusterBackend>& b) {
  using Ops = ClusterBackend;
  out["RunModel"] = connect_unary<v1::RunModelRequest, v1::RunModelResponse>(b, &Ops::run_model);
  out["StopModel"] =
      connect_unary<v1::StopModelRequest, v1::StopModelResponse>(b, &Ops::stop_model);
  out["ListModels"] =
      connect_unary<v1::ListModelsRequest, v1::ListModelsResponse>(b, &Ops::list_models);
  out["ListCatalog"] =
      connect_unary<v1::ListCatalogRequest, v1::ListCatalogResponse>(b, &Ops::list_catalog);
  out["FindModelFiles"] = connect_unary<v1::FindModelFilesRequest, v1::FindModelFilesResponse>(
      b, &Ops::find_model_files);
}

}  // namespace tavrin::api
