// Fixture models made by the fixture tool, and where the library's vocabularies lie.
#include "tavrin/test_support/fixture_model.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace tavrin::test_support {

std::filesystem::path fixture_tool() { return TAVRIN_FIXTURE_TOOL; }

// An empty TAVRIN_CACHE_DIR counts as unset. Without HOME as well, the base is /.cache/tavrin.
std::filesystem::path vocab_dir() {
  const char* cache = std::getenv("TAVRIN_CACHE_DIR");
  const char* home = std::getenv("HOME");
  std::filesystem::path base = cache && *cache
                                   ? std::filesystem::path(cache)
                                   : std::filesystem::path(home ? home : "/") / ".cache/tavrin";
  return base / "llama" / TAVRIN_LLAMA_VERSION / "src/models";
}

// The path is built from `dir`, so `dir` must be declared before `model` in the class. The paths
// reach the shell unquoted and must hold no spaces or other characters special to it. If the tool
// fails, the test is marked as failed but the constructor still completes, so the model file may
// be absent.
FixtureModel::FixtureModel(std::uint32_t layers, std::uint64_t seed) : model(dir / "model.gguf") {
  const std::string cmd = fixture_tool().string() + " " + model.string() + " --layers " +
                          std::to_string(layers) + " --seed " + std::to_string(seed) +
                          " > /dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

WritingModel::WritingModel(std::uint32_t layers, std::string_view writings,
                           std::string_view chat_template, std::string_view name)
    : model(dir / (std::string(name) + ".gguf")) {
  const auto file = dir / "writings.json";
  // The stream is a temporary that closes at the end of this statement, so the file is fully
  // written before the tool reads it.
  std::ofstream(file, std::ios::binary) << writings;
  std::string cmd = fixture_tool().string() + " " + model.string() + " --layers " +
                    std::to_string(layers) + " --writes " + file.string();
  if (!chat_template.empty()) cmd += " --template " + std::string(chat_template);
  // Only standard output is discarded; the tool's error messages still reach the test's log.
  cmd += " > /dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace tavrin::test_support
