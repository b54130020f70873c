// The agent's log file named by TAVRIN_LOG.
#include "tavrin/common/log_file.hpp"

#include <cstdlib>

namespace tavrin {

std::optional<std::filesystem::path> log_file_path() {
  const char* v = std::getenv("TAVRIN_LOG");
  if (!v || !*v) return std::nullopt;
  std::error_code ec;
  // The link itself is looked at, never what it points to.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(v, ec)))
    return std::nullopt;
  return std::filesystem::path(v);
}

}  // namespace tavrin
