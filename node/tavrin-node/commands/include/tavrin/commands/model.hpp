#pragma once
// `model pull`, `model add`, `model list`, `model fetch` and `model export`: the models of this
// device's store.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>

#include "tavrin/cli/records.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/store/window.hpp"
#include "tavrin/types/node_id.hpp"

namespace tavrin::commands {

// Adds a GGUF file in place (it stays where it is), showing the hashing, then its summary.
[[nodiscard]] Result<void> model_add_command(const std::filesystem::path& data_dir,
                                             const std::filesystem::path& file, std::ostream& out);
// Downloads a file of a model hub (or of a catalogue model) into the downloads folder, then adds it
// in place. `ca_file` is the certificates that the source is trusted by (empty: the system's).
[[nodiscard]] Result<void> model_pull_command(const std::filesystem::path& data_dir,
                                              const cli::ModelAction::Pull& pull, std::ostream& out,
                                              const std::filesystem::path& ca_file = {});
// Lists the store's models; while the service holds the store, as the service knows them.
[[nodiscard]] Result<void> model_list_command(const std::filesystem::path& data_dir,
                                              const cli::ModelAction::List& list,
                                              std::ostream& out);

// A window brought from another member: the model as this device now holds it, and who sent it.
struct FetchedWindow {
  store::WindowedModel model;
  NodeId from;
};
// Fetches the window that the command names, handing the bytes received so far to the callback.
using WindowFetcher = std::function<boost::asio::awaitable<Result<FetchedWindow>>(
    std::function<void(std::uint64_t)> progress)>;

// Runs the fetch on a loop of its own behind a "Fetched" progress line, then says what arrived.
[[nodiscard]] Result<void> model_fetch_command(const cli::ModelAction::Fetch& fetch,
                                               const WindowFetcher& fetcher, std::ostream& out);
// Writes a window of a stored model to a file for the engine.
[[nodiscard]] Result<void> model_export_command(const std::filesystem::path& data_dir,
                                                const cli::ModelAction::Export& exported,
                                                std::ostream& out);

}  // namespace tavrin::commands
