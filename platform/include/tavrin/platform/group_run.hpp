#pragma once
// A program run once in a process group of its own: its input given whole, its output taken whole
// on a thread of its own, its error output discarded, and, when it has not ended in time, the
// program killed together with every process it started.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::platform {

// The most output kept; a program that writes more is stopped.
inline constexpr std::size_t kGroupRunOutputMost = 67'108'864;

struct GroupRun {
  enum class Outcome { Output, NotStarted, WriteFailed, TimedOut, CollectFailed };
  Outcome outcome = Outcome::Output;
  // The output, or the system's text of what failed.
  std::string text;
};

// Runs `program` (looked up along PATH when it holds no "/") with `args` and our environment with
// `extra_env` ("NAME=value") in place of our entries of those names, in `working_folder` (ours when
// empty); writes `input` to its standard input and closes it. A folder it cannot enter is a start
// that failed.
GroupRun run_in_group(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& extra_env, std::string_view input,
                      std::chrono::milliseconds limit,
                      const std::filesystem::path& working_folder = {});

}  // namespace tavrin::platform
