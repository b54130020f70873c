/*
 * Supplies three JSON file names and four folder names as compile-time constants, bare path parts
 * without a separator or parent folder.
 */
#pragma once
// Fixed names of feature documents and folders.
#include <string_view>

namespace tavrin {

// Being inline, each constant is one object shared by all sources that include it.
inline constexpr std::string_view kModelNamesFile = "model-names.json";
inline constexpr std::string_view kApiFeaturesFile = "api-features.json";
inline constexpr std::string_view kModelStylesFile = "model-styles.json";
inline constexpr std::string_view kDatasetsFolder = "datasets";
inline constexpr std::string_view kBatchFolder = "batch";
inline constexpr std::string_view kSynthFolder = "synth";
inline constexpr std::string_view kStreamsFolder = "streams";

}  // namespace tavrin
