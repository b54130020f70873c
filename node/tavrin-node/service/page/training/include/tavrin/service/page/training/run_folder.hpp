#pragma once
// What the training run routes and the jobs that load a run's weights read of a run's folder
// (<data>/training/runs/<id>): the id rules, the newest checkpoint the worker reported, and the
// kind of model its recipe trains.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::service::page::training {

// The longest events.jsonl read whole for the newest checkpoint; a longer one offers none.
inline constexpr std::size_t kRunEventsMost = 256ull << 20;

// 1 to 40 ASCII letters, digits or "-": the rule of every /training/v1/runs/{id} route.
bool is_valid_run_id(std::string_view text);

// <data>/training/runs
std::filesystem::path runs_folder(const std::filesystem::path& data_dir);

// The path of the run's newest usable checkpoint as the worker wrote it into events.jsonl: the
// "best" "path" of the last "done" event, else the "path" of the last "saved" event; lines that are
// no JSON are skipped, and a file that is missing, unreadable or too large gives none.
std::optional<std::string> latest_checkpoint(const std::filesystem::path& run);

// The value of "kind" in the "[recipe]" section of <run>/recipe.toml, read line by line (no TOML
// reader): the first "kind = ..." line of that section, trimmed and stripped of the double quotes
// at its ends; the empty text when there is none or the file cannot be read.
std::string recipe_kind(const std::filesystem::path& run);

}  // namespace tavrin::service::page::training
