// The procedures of models: running, stopping, listing and finding them.
#include "procedures.hpp"

#include "tavrin/api/connect.hpp"

namespace tavrin::api {

// Enters the unary model procedures in the caller's map, binding each name to a method of the
// models port and passing the shared `blocking` runner. PullModel uses the same port but is
// entered by add_stream_procedures, since its answer is streamed and its handler needs the caller.
void add_model_procedures(Procedures& out, const Ports& ports) {
  const auto& m = ports.models;
  const auto& run = ports.blocking;
  using Ops = ModelsPort;
  out["RunModel"] =
      connect_unary<v1::RunModelRequest, v1::RunModelResponse>(m, &Ops::run_model, run);
  out["StopModel"] =
      connect_unary<v1::StopModelRequest, v1::StopModelResponse>(m, &Ops::stop_model, run);
  out["ListModels"] =
      connect_unary<v1::ListModelsRequest, v1::ListModelsResponse>(m, &Ops::list_models, run);
  out["ListCatalog"] =
      connect_unary<v1::ListCatalogRequest, v1::ListCatalogResponse>(m, &Ops::list_catalog, run);
  out["FindModelFiles"] = connect_unary<v1::FindModelFilesRequest, v1::FindModelFilesResponse>(
      m, &Ops::find_model_files, run);
}

}  // namespace tavrin::api
