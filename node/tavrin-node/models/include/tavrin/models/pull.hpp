#pragma once
// Pulling a model into the store: a GGUF file of this computer, or one downloaded from a model
// hub into the downloads folder, hashed into the blob store where it lies and tagged "model/" plus
// its name, with progress reported as events. Blocks; the service runs it on a blocking thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/common/error.hpp"
#include "tavrin/store/hub_download.hpp"
#include "tavrin/store/model_store.hpp"
#include "tavrin/store/window.hpp"

namespace tavrin::models {

inline constexpr std::string_view kDefaultQuant = "Q4_K_M";
inline constexpr std::string_view kDownloadsFolder = "downloads";
inline constexpr std::string_view kStageDownloading = "downloading";
inline constexpr std::string_view kStageHashing = "hashing";
inline constexpr std::chrono::nanoseconds kPullReportGap{249'999'999};

struct PullRequest {
  std::string repo{};
  std::string quant{};
  std::string path{};
  std::string file{};
  bool local_allowed = false;  // the caller may name a file of this computer
};

struct PullEvent {
  enum class Kind { Progress, Added } kind = Kind::Progress;
  // Progress
  std::string stage;
  std::uint64_t done = 0;
  std::optional<std::uint64_t> total;
  // Added
  std::string name;
  std::string blake3;
  std::uint64_t size = 0;
  std::uint32_t layers = 0;
};

// Receives the pull's events, in order; it must not fail.
using PullEvents = std::function<void(PullEvent)>;

struct PullReporter {
  std::string stage;
  const PullEvents* events = nullptr;
  std::optional<std::chrono::steady_clock::time_point> last;
};

// Sends a progress event when one is due: the first, one more than kPullReportGap after the last,
// and the one that reaches a known total.
void report_pull_progress(PullReporter& reporter, std::uint64_t done, bool total_known,
                          std::uint64_t total);

// The hub that the node downloads from.
store::HubSource public_hub();

[[nodiscard]] Result<store::WindowedModel> pull_model(const PullRequest& request,
                                                      store::ModelStore& store,
                                                      const store::HubSource& hub,
                                                      const PullEvents& events);

}  // namespace tavrin::models
