#pragma once
// The two commands of the recovery file: saving the cluster key to one and loading it from one,
// with the password asked for on a terminal.
#include <filesystem>
#include <string>
#include <string_view>

#include "tavrin/common/error.hpp"
#include "tavrin/device/recovery_file.hpp"

namespace tavrin::commands {

// Where the commands ask for passwords: a terminal's typing is not echoed.
struct Terminal {
  int in_fd = 0;
  int out_fd = 1;
};
// Writes the prompt, reads one line; trailing carriage returns and line feeds are dropped.
std::string ask_password(const Terminal& term, std::string_view prompt);

// The two command flows; the result is the message to print.
Result<std::string> recovery_save(const std::filesystem::path& data_dir,
                                  const std::filesystem::path& file, const Terminal& term,
                                  const device::StateAccess& state);
Result<std::string> recovery_load(const std::filesystem::path& data_dir,
                                  const std::filesystem::path& file, const Terminal& term,
                                  const device::StateAccess& state);

}  // namespace tavrin::commands
