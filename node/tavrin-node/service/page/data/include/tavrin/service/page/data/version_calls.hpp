#pragma once
// The one-shot calls of the worker package on a data set's versions: a sample of one, and one laid
// out as a folder. Each blocks its thread for the worker's whole life.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tavrin/common/error.hpp"

namespace tavrin::service::page::data {

// A sample of a data set's version: "tavrin_train.data" "sample" <set> <set>/v<version> "--kind"
// <kind>; the whole-output answer, null when there is none.
nlohmann::ordered_json sample_call(const std::filesystem::path& data_dir,
                                   const std::filesystem::path& dataset, std::uint64_t version,
                                   std::string_view kind);

// A version laid out as a folder: the laid folder emptied first, then "tavrin_train.data"
// "restore" <set> <version folder> <laid folder>; on "restored" the marker ".whole" is written in
// it and its path given, else the answer's "text" (when a string) or "the version was not laid
// out". The caller holds its claim on the laid folder across the call.
Result<std::filesystem::path> restore_call(const std::filesystem::path& data_dir,
                                           const std::filesystem::path& dataset,
                                           const std::filesystem::path& version_folder,
                                           const std::filesystem::path& laid);

}  // namespace tavrin::service::page::data
