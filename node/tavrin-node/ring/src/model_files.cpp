// The bounded walk for model files: start folders, depth, names and sizes, each file once.
#include "tavrin/ring/model_files.hpp"

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include "tavrin/common/utf8.hpp"

namespace tavrin::ring {

namespace fs = std::filesystem;

namespace {

bool gguf_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || name.size() - dot - 1 != 4) return false;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == "gguf";
}

// Every entry that a folder lists, in listing order; nothing when it cannot be listed.
void add_entries(const fs::path& folder, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) out.push_back(it->path());
}

}  // namespace

std::vector<fs::path> model_search_folders(
    const fs::path& data_dir, const std::function<std::optional<std::string>(const char*)>& env) {
  std::vector<fs::path> out{data_dir / "downloads"};
  if (auto home = env("USERPROFILE"))
    for (const char* sub : {"Downloads", "Desktop", "Documents", "models", "Models"})
      out.push_back(fs::path(*home) / sub);
  auto user = env("USER").value_or("");
  if (lossy_utf8(user) != user) user.clear();  // not valid Unicode
  for (const std::string& mounts :
       {"/media/" + user, "/run/media/" + user, std::string("/mnt"), std::string("/Volumes")})
    add_entries(mounts, out);
  for (char drive = 'D'; drive <= 'Z'; ++drive) {
    const fs::path root = std::string(1, drive) + ":\\";
    std::error_code ec;
    (void)fs::status(root, ec);
    if (!ec && fs::exists(root, ec)) out.push_back(root);
  }
  return out;
}

std::vector<ModelFileFind> find_model_files_in(const std::vector<fs::path>& starts) {
  std::vector<ModelFileFind> finds;
  std::unordered_set<std::string> seen;
  for (const auto& start : starts) {
    std::vector<std::pair<fs::path, std::uint8_t>> stack{{start, 0}};
    while (!stack.empty()) {
      const auto [folder, depth] = stack.back();
      stack.pop_back();
      std::error_code ec;
      fs::directory_iterator it(folder, ec), end;
      for (; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        const std::string name = lossy_utf8(entry.path().filename().string());
        if (name.starts_with(".")) continue;
        std::error_code kind;
        if (entry.is_directory(kind) && !entry.is_symlink(kind)) {
          if (depth < kDeepestFolder)
            stack.emplace_back(entry.path(), static_cast<std::uint8_t>(depth + 1));
          continue;
        }
        std::error_code sized;
        const std::uint64_t size = entry.file_size(sized);
        if (sized || size < kSmallestModelFile || !gguf_extension(name)) continue;
        std::error_code canon;
        fs::path key = fs::canonical(entry.path(), canon);
        if (canon) key = entry.path();
        if (!seen.insert(key.string()).second) continue;
        finds.push_back(ModelFileFind{entry.path(), size});
      }
      if (finds.size() >= kFindsPerStartFolder) break;  // the rest of this start folder's walk goes
    }
  }
  std::stable_sort(finds.begin(), finds.end(),
                   [](const ModelFileFind& a, const ModelFileFind& b) { return a.size > b.size; });
  return finds;
}

std::vector<ModelFileFind> find_model_files(const fs::path& data_dir) {
  const auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  return find_model_files_in(model_search_folders(data_dir, env));
}

}  // namespace tavrin::ring
