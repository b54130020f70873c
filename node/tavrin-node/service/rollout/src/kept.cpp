// The "updates" folder's paths and the kept installers.
#include "tavrin/service/rollout/kept.hpp"

#include <algorithm>
#include <system_error>

#include "tavrin/platform/platform.hpp"

namespace tavrin::service::rollout {
namespace fs = std::filesystem;

namespace {

// The processor half of the platform name is fixed when the program is built; a target outside
// these three families yields "unknown".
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

// Joined as system, hyphen, architecture. `file_for_platform` compares the text with an entry's
// `target` exactly, so a change of spelling here leaves this device without an installer.
std::string this_platform() {
  return std::string(platform::os_name()) + "-" + std::string(architecture());
}

// The first entry for the platform counts. The pointer leads into `offer.files`, so it holds only
// while the offer lives and its list is unchanged.
const consensus::state::File* file_for_platform(const consensus::state::Offer& offer,
                                                std::string_view platform) {
  auto it = std::ranges::find_if(offer.files, [&](const auto& f) { return f.target == platform; });
  return it == offer.files.end() ? nullptr : &*it;
}

}  // namespace tavrin::service::rollout
