#pragma once
// The reference that ring and service tests compare with: the whole model's greedy answer in one
// engine, step by step.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/common/error.hpp"

namespace tavrin::test_support {

struct GreedyAnswer {
  std::vector<std::int32_t> tokens;  // the sampled tokens, in order
  std::string text;                  // their pieces joined, up to the end of generation
  std::uint32_t generated = 0;       // the tokens up to and with the one that ends generation
  std::uint32_t prompt_tokens = 0;
};

// Loads layers 0..layers (with the output head) of `model` in a new engine of `engine_program`,
// tokenizes `prompt` and samples `count` tokens greedily; `text` stops growing at an end of
// generation (as an answer that stops there), the tokens go on. `threads` 0 keeps the engine's
// default.
Result<GreedyAnswer> greedy_answer(const std::string& engine_program,
                                   const std::filesystem::path& model, std::uint32_t layers,
                                   std::string_view prompt, std::uint32_t count,
                                   std::int32_t threads = 0);

}  // namespace tavrin::test_support
