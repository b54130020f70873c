#pragma once
// The fetches' concern on a running device: built once at the start with the handles that
// fetching reads, it gives the runs the checked files of their windows.
#include <filesystem>
#include <vector>

#include "tavrin/service/fetch/parts.hpp"
#include "tavrin/service/runs/model_files.hpp"

namespace tavrin::service::fetch {

class Fetch final : public runs::ModelFiles {
 public:
  explicit Fetch(FetchParts parts) : parts_(std::move(parts)) {}
  Fetch(const Fetch&) = delete;
  Fetch& operator=(const Fetch&) = delete;

  // The file that `ready_model_file` readies, for each start of an engine.
  boost::asio::awaitable<Result<std::filesystem::path>> ready_model(
      Bytes hash, std::vector<LayerWindow> windows, v1::PlacementPlan plan,
      boost::asio::any_io_executor blocking) override;

  const FetchParts& parts() const { return parts_; }

 private:
  FetchParts parts_;
};

}  // namespace tavrin::service::fetch
