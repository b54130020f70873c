#pragma once
// The file an engine loads for this device's windows of a model, never given out before the
// windows' bytes in it were checked against the model's hash: at every start of an engine, also
// when the file is left from an earlier run. Bytes that do not match are never loaded: a window
// file's are written again from the store, the store's own copy's are dropped and fetched again
// from a member, and a model file imported in place that no longer matches is refused.
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tavrin/v1/plan.hpp"

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/service/fetch/parts.hpp"
#include "tavrin/store/model_store.hpp"
#include "tavrin/types/layer_window.hpp"

namespace tavrin::service::fetch {

// The start of the line printed when a window file's bytes do not match ("tavrin: the window file
// of {model} (layers {windows}) does not match the model's hash in bytes {a}..{b}: refused, written
// again from the store"), and of the one for the store's own copy ("... fetching it again").
inline constexpr std::string_view kWindowFileRefused = "the window file of ";
inline constexpr std::string_view kStoredCopyRefused = "the store's copy of ";

// What a preparation found: the checked file to load, or none when bad chunks of the store's own
// copy were dropped (or the tree of a model file was made again) and the windows must be fetched
// and prepared once more.
struct PreparedModelFile {
  std::optional<std::filesystem::path> path;
};

// The file for the windows: the model's whole file when the store holds it, else the windows'
// ranges written into "run/{hash}.gguf" of the models folder; checked as described above. A file
// that still does not match after it was written again fails with kind Corrupt, as does a model
// file imported in place that no longer matches. Blocks: run it on the blocking pool.
[[nodiscard]] Result<PreparedModelFile> prepare_model_file(store::ModelStore& models,
                                                           const store::WindowedModel& model,
                                                           const std::vector<LayerWindow>& windows,
                                                           const core::Output& output);

// Fetches what the store lacks of the windows from the members, prepares the file on the blocking
// pool, and once more when the store's copy proved bad; fails with kind Corrupt when the bytes
// fetched again still do not match. Call it before every start of an engine on the windows.
boost::asio::awaitable<Result<std::filesystem::path>> ready_model_file(
    FetchParts parts, Bytes model_hash, std::vector<LayerWindow> windows, v1::PlacementPlan plan,
    boost::asio::any_io_executor blocking);

}  // namespace tavrin::service::fetch
