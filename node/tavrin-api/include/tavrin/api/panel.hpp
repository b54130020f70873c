#pragma once
// The panel's files: the built web application in the folder that `serve --panel` names, served
// as the fallback of the control API for every path that no route takes.
#include <cstdint>
#include <filesystem>

#include "tavrin/api/http.hpp"

namespace tavrin::api {

// The largest file the panel serves; every file is read whole, and its size is checked first.
inline constexpr std::uint64_t kPanelFileMost = 64ull << 20;

inline constexpr std::string_view kImmutableAssets = "/_app/immutable/";
inline constexpr std::string_view kCacheForever = "public, max-age=31536000, immutable";
inline constexpr std::string_view kCacheNever = "no-cache";

// The static files of `folder`, GET and HEAD only (any other method: 405 with Allow "GET,HEAD").
// A path names a file under the folder, a folder's "index.html", or else the folder's own
// "index.html" (the panel's page addresses). A path that would leave the folder, by ".." or by a
// link that resolves outside it, is answered 404; so is anything but a regular file.
Handler panel_files(std::filesystem::path folder);

// Sets Cache-Control on every answer of `service`: a year for the successful answers under
// "/_app/immutable/" (whose names change with their content), "no-cache" for HTML and the rest.
Handler panel_cache_headers(Handler service);

}  // namespace tavrin::api
