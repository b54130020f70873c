#pragma once
// Models that an engine can run, made by the fixture tool that is built with the engine: a small
// GGUF with seeded random weights and a real vocabulary. A test program that uses them depends on
// the target tavrin-fixture-tool.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::test_support {

// The fixture tool in this build.
std::filesystem::path fixture_tool();

// The vocab-only GGUF files of the inference library's source:
// $TAVRIN_CACHE_DIR/llama/<version>/src/models (TAVRIN_CACHE_DIR defaults to ~/.cache/tavrin).
std::filesystem::path vocab_dir();

// "model.gguf" of `layers` layers in a folder of its own, removed with the object. A failure of
// the tool fails the test.
struct FixtureModel {
  TempFolder dir;
  std::filesystem::path model;
  explicit FixtureModel(std::uint32_t layers, std::uint64_t seed = 5);
};

// "<name>.gguf" of `layers` layers whose greedy decoding writes given texts (the fixture tool's
// --writes): `writings` is the JSON [{"after": prompt ending, "text": text}, ...]. Its chat
// template is the tool's `chat_template` ("llama2" or "chatml"), none when empty. With Llama 2's, a
// prompt of messages ends with the last user message and " [/INST]".
struct WritingModel {
  TempFolder dir;
  std::filesystem::path model;
  WritingModel(std::uint32_t layers, std::string_view writings,
               std::string_view chat_template = "llama2", std::string_view name = "model");
};

}  // namespace tavrin::test_support
