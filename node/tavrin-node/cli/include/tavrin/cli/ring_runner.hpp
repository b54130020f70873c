#pragma once
// The body of the `ring` command lives with the ring, which itself builds on this component; the
// program installs it here before it reads the command line.
#include <filesystem>
#include <functional>

#include "tavrin/cli/records.hpp"
#include "tavrin/common/error.hpp"

namespace tavrin::cli {

using RingRunner = std::function<Result<void>(const std::filesystem::path& data_dir, RingArgs args)>;
void set_ring_runner(RingRunner runner);
// The installed body, or an empty function.
RingRunner ring_runner();

}  // namespace tavrin::cli
