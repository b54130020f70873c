// The "updates" folder's paths and the kept installers.
#include "tavrin/service/rollout/kept.hpp"

#include <algorithm>
#include <system_error>

#include "tavrin/platform/platform.hpp"

namespace tavrin::service::rollout {
namespace fs = std::filesystem;

fs::path updates_path(const fs::path& data_dir) { return data_dir / "updates"; }
fs::path offer_path(const fs::path& data_dir) { return updates_path(data_dir) / "offer.json"; }
fs::path stop_path(const fs::path& data_dir) { return updates_path(data_dir) / "stop"; }

bool is_installer_name(std::string_view sha256) {
  return sha256.size() == 64 &&
         std::ranges::all_of(sha256, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

fs::path installer_path(const fs::path& data_dir, const consensus::state::File& file) {
  return updates_path(data_dir) / file.sha256;
}

bool installer_is_kept(const fs::path& data_dir, const consensus::state::File& file) {
  if (!is_installer_name(file.sha256)) return false;
  std::error_code ec;
  const fs::path path = installer_path(data_dir, file);
  if (!fs::is_regular_file(path, ec) || ec) return false;
  const auto size = fs::file_size(path, ec);
  return !ec && size == file.size;
}

namespace {

std::string_view architecture() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return "x86";
#else
  return "unknown";
#endif
}

}  // namespace

std::string this_platform() { return std::string(platform::os_name()) + "-" + std::string(architecture()); }

const consensus::state::File* file_for_platform(const consensus::state::Offer& offer, std::string_view platform) {
  auto it = std::ranges::find_if(offer.files, [&](const auto& f) { return f.target == platform; });
  return it == offer.files.end() ? nullptr : &*it;
}

}  // namespace tavrin::service::rollout
