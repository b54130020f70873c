#pragma once
// Where a data set's data lies, for every feature that works on a set's files (labeling, review,
// the vision jobs): the set's record in <data>/datasets/<id>/meta.json names the data's folder on
// this computer.
#include <filesystem>
#include <optional>
#include <string_view>

namespace tavrin::service::page::data {

// <data>/datasets
std::filesystem::path datasets_folder(const std::filesystem::path& data_dir);

// The data's folder of the set `id`: the record's "folder" when it is a string naming an existing
// folder. None for an id that is not 1 to 64 ASCII letters (either case), digits or "-", a record
// that is missing, unreadable or not an object, or a folder that is gone. The record is only read.
std::optional<std::filesystem::path> dataset_folder(const std::filesystem::path& data_dir,
                                                    std::string_view id);

}  // namespace tavrin::service::page::data
