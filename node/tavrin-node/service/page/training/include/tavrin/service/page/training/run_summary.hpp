#pragma once
// A training run as the run list and its events show it, read from its folder on every call:
// its state from the worker's last closing line (or, without one, from the queue and the table of
// the running run), its place while it waits, the recipe, the last step and loss, run.json's
// project and dataset, and the pause asked of a live run.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/service/page/training/run_queue.hpp"

namespace tavrin::service::page::training {

// The recipe's name from the "[recipe]" section's id and version: "<id>@<version>", the id alone
// without a version, none (null) without an id.
nlohmann::ordered_json recipe_name(std::string_view recipe);

// The summary's keys in byte order: "began", "dataset", "id", "loss", "pause", "place",
// "project", "reason", "recipe", "state", "step", "steps".
nlohmann::ordered_json run_summary(std::string_view id, const std::filesystem::path& run,
                                   const RunQueue& runs);

// The summaries of the runs of `runs_folder` whose names keep the run-id rule, newest id first.
nlohmann::ordered_json run_summaries(const RunQueue& runs);

}  // namespace tavrin::service::page::training
