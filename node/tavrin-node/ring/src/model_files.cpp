// The bounded walk for model files: start folders, depth, names and sizes, each file once.
#include "tavrin/ring/model_files.hpp"

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include "tavrin/common/files.hpp"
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

// The download, desktop and document folders that "user-dirs.dirs" names (the freedesktop user
// folders, which a desktop may have renamed or translated). Its lines are KEY="VALUE" with VALUE
// either "$HOME/..." or an absolute path; anything else is left out.
std::vector<fs::path> xdg_user_folders(const fs::path& home, const fs::path& config) {
  constexpr std::uint64_t kMostRead = 65'536;
  auto text = read_text_file(config / "user-dirs.dirs", kMostRead);
  if (!text) return {};
  std::vector<fs::path> out;
  for (const char* key : {"XDG_DOWNLOAD_DIR", "XDG_DESKTOP_DIR", "XDG_DOCUMENTS_DIR"}) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
        line.remove_suffix(1);
      const std::string prefix = std::string(key) + "=\"";
      if (!line.starts_with(prefix) || line.size() < prefix.size() + 1 || line.back() != '"')
        continue;
      std::string_view value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
      if (value.starts_with("$HOME/"))
        out.push_back(home / std::string(value.substr(6)));
      else if (value.starts_with("/"))
        out.push_back(fs::path(std::string(value)));
      break;  // the first line of a key counts
    }
  }
  return out;
}

}  // namespace

std::vector<fs::path> model_search_folders(
    const fs::path& data_dir, const std::function<std::optional<std::string>(const char*)>& env) {
  std::vector<fs::path> out{data_dir / "downloads"};
  constexpr const char* kUserFolders[] = {"Downloads", "Desktop", "Documents", "models", "Models"};
  if (auto profile = env("USERPROFILE")) {
    for (const char* sub : kUserFolders) out.push_back(fs::path(*profile) / sub);
  } else if (auto home = env("HOME"); home && home->starts_with("/")) {
    // A Unix desktop keeps the same folders in the home folder, and may name its download,
    // desktop and document folders otherwise in the user folders' file: those come after.
    const std::size_t first = out.size();
    for (const char* sub : kUserFolders) out.push_back(fs::path(*home) / sub);
    auto config = env("XDG_CONFIG_HOME");
    const fs::path config_dir =
        config && config->starts_with("/") ? fs::path(*config) : fs::path(*home) / ".config";
    for (auto& folder : xdg_user_folders(*home, config_dir)) {
      folder = folder.lexically_normal();
      if (std::find(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(), folder) ==
          out.end())
        out.push_back(std::move(folder));
    }
  }
  auto user = env("USER").value_or("");
  if (lossy_utf8(user) != user) user.clear();  // not valid Unicode
  for (const std::string& mounts :
       {"/media/" + user, "/run/media/" + user, std::string("/mnt"), std::string("/Volumes")})
    add_entries(mounts, out);
#ifdef _WIN32
  // Drive roots exist only on Windows; elsewhere "D:\" would be a plain file name in the
  // current folder.
  for (char drive = 'D'; drive <= 'Z'; ++drive) {
    const fs::path root = std::string(1, drive) + ":\\";
    std::error_code ec;
    (void)fs::status(root, ec);
    if (!ec && fs::exists(root, ec)) out.push_back(root);
  }
#endif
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
