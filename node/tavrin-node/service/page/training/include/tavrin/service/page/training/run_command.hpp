#pragma once
// What a training run's worker is started with: the number of GPUs its recipe asks for (bounded by
// the GPUs this computer has, which `nvidia-smi -L` lists), and the arguments of the one-process
// form or of the launcher that spreads a run over several GPUs.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::service::page::training {

// How long `nvidia-smi -L` may take: a driver that hangs would otherwise hold every new run.
inline constexpr std::chrono::milliseconds kGpuCountLimit{10'000};

// The lines of `nvidia-smi -L` that begin "GPU "; 0 when it cannot start, fails to end within
// `limit` (it is killed), or lists none. Blocking.
std::uint32_t count_gpus(std::chrono::milliseconds limit = kGpuCountLimit);

// The value of the first "gpus" line of the recipe's "[train]" section (cut before a '#',
// trimmed, stripped of the double quotes at its ends); none when the section has no such line.
std::optional<std::string> recipe_gpus(std::string_view recipe);

// The number of processes a run uses: 1 without a "gpus" line, with a value that is no number
// (a leading '+' allowed) or 0; `available` (taken as 1 when it is 0) for "all"; else the smaller
// of the number and `available`. `available` is asked only when the recipe names a value.
template <class Count>
std::uint32_t run_gpus(std::string_view recipe, Count available);
std::uint32_t gpus_of(const std::string& value, std::uint32_t available);

template <class Count>
std::uint32_t run_gpus(std::string_view recipe, Count available) {
  const auto value = recipe_gpus(recipe);
  if (!value) return 1;
  return gpus_of(*value, available());
}

// The worker's arguments after the interpreter: "-m" "tavrin_train" for one process (or a run
// that measures), else "-m" "tavrin_train.launch" "--gpus=N" "--"; then "run" <recipe> "--data"
// <data> "--out" <out>, "--measure" N when it measures, "--base" <base> when one is given.
struct RunArgs {
  std::filesystem::path recipe;
  std::string data;
  std::filesystem::path out;
  std::uint32_t measure = 0;
  std::optional<std::string> base;
};
std::vector<std::string> run_worker_args(const RunArgs& run, std::uint32_t gpus);

}  // namespace tavrin::service::page::training
