#pragma once
// One file of a model hub's repository downloaded into a folder by the node's outgoing client: the
// hub publishes the file's SHA-256 and size in the headers of its HEAD answer; the bytes arrive in
// a ".part" file that a later run resumes with a byte range; the file takes its final name only
// once it is whole and matches. Blocks; the service runs it on its pool of blocking threads.
#include <filesystem>
#include <string_view>

#include "tavrin/common/error.hpp"
#include "tavrin/store/hub_download.hpp"

namespace tavrin::models {

[[nodiscard]] Result<store::DownloadResult> download_model_file(
    const store::HubSource& source, std::string_view repo, std::string_view file,
    const std::filesystem::path& folder, const store::DownloadProgress& progress);

}  // namespace tavrin::models
