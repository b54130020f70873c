// The file routes' rules of paths and names.
#include "tavrin/service/page/files/paths.hpp"

#include <algorithm>
#include <array>

#include "tavrin/common/lower_case.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/platform/credentials.hpp"

namespace tavrin::service::page::files {
namespace fs = std::filesystem;

namespace {

// Compares whole components, not text, so "/data2" is not inside "/data". Both paths must be
// canonical already, because links and ".." are not resolved here. Equal paths count as inside.
bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // A trailing "/" of the root is an empty last component: everything below it is inside.
    if (r->empty() && std::next(r) == root.end()) return true;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// The extension after the last ".", none for a name whose only "." is its first character.
std::string_view extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

}  // namespace

std::string name_text(const fs::path& path) { return lossy_utf8(path.filename().string()); }

// Gives a canonical path that exists, or none. Empty pieces are skipped, so "", "/" and "/runs//"
// are all accepted, the first two as the root itself.
std::optional<fs::path> resolve_in_root(const fs::path& root, std::string_view request_path) {
  fs::path joined = root;
  for (std::string_view rest = request_path; !rest.empty();) {
    const auto slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (piece.empty()) continue;
    // Refuses "." and ".." before the disk is touched: "runs/.." fails here although it would lead
    // back to the root.
    if (!is_valid_name(piece)) return std::nullopt;
    joined /= fs::path(std::string(piece));
  }
  std::error_code ec;
  // Follows every link, so the check below judges where the path really ends. A missing path is an
  // error here, which is why callers get only existing paths.
  fs::path canonical = fs::canonical(joined, ec);
  if (ec) return std::nullopt;
  // The root may itself be reached through a link; compared as given, it would not match the
  // canonical path.
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec || !inside(canonical, canonical_root)) return std::nullopt;
  return canonical;
}

// The length is counted in bytes of UTF-8, not characters: "é" takes two of the 255.
bool is_valid_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  // Windows drops a trailing space or dot, so there such a name would reach a different file than
  // the one asked for.
  if (name.back() == ' ' || name.back() == '.') return false;
  constexpr std::string_view kRefused = "\"*/:<>?\\|";
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    i += utf8_scalar_at(name, i, cp);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    // The bound on cp matters for the cast: cut to one byte, U+012F would become 0x2F, the "/",
    // and be refused wrongly.
    if (cp < 0x80 && kRefused.find(static_cast<char>(cp)) != std::string_view::npos) return false;
  }
  return true;
}

// Judges by the name alone, in any case of letters, without opening the file: "Cluster.KEY" is
// secret, "key.txt" is not.
bool is_secret_file(const fs::path& path) {
  if (!path.has_filename()) return false;
  const std::string name = lower_case_text(name_text(path));
  return name == "account.json" || name.ends_with(".key") || name.ends_with(".key.der") ||
         name.ends_with(".pem");
}

// A credential folder that does not resolve, such as one not made yet, is passed over and the
// others are still compared.
bool in_credential_store(const fs::path& canonical) {
  for (const auto& folder : platform::credential_folders()) {
    std::error_code ec;
    const fs::path kept = fs::canonical(folder, ec);
    if (!ec && inside(canonical, kept)) return true;
  }
  return false;
}

bool is_kept_secret(const fs::path& canonical) {
  return is_secret_file(canonical) || in_credential_store(canonical);
}

// The folder must be canonical, as resolve_in_root gives it, since it is compared with the
// canonical root. Only the root's direct children count: "runs/presence" is an ordinary name.
bool is_agent_file(const fs::path& root, const fs::path& folder, std::string_view name) {
  static constexpr std::array<std::string_view, 8> kAgentFiles{
      "presence",      "state.mdb", "state.mdb-lock", "raft.mdb",
      "raft.mdb-lock", "budget.pb", "giver.json",     "secrets.json"};
  if (std::find(kAgentFiles.begin(), kAgentFiles.end(), name) == kAgentFiles.end()) return false;
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  return !ec && folder == canonical_root;
}

// Drops the part below a millisecond: 1,999,999,999 ns gives 1,999. Saving compares times in this
// unit, so both sides must come from here.
std::int64_t modified_ms(std::int64_t mtime_ns) { return mtime_ns < 0 ? 0 : mtime_ns / 1'000'000; }

std::string content_type_for(const fs::path& path) {
  const std::string ext = lower_case_text(extension_of(name_text(path)));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "bmp") return "image/bmp";
  if (ext == "webp") return "image/webp";
  return "application/octet-stream";
}

// Replaces by character, not by byte, so "é" becomes one "_". What is left cannot end the quoted
// file name in the download's header or break its line.
std::string download_name(const fs::path& path) {
  const std::string name = name_text(path);
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    const std::size_t n = utf8_scalar_at(name, i, cp);
    const bool plain = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') ||
                       (cp >= '0' && cp <= '9') || cp == '-' || cp == '.' || cp == '_';
    out += plain ? static_cast<char>(cp) : '_';
    i += n;
  }
  return out;
}

}  // namespace tavrin::service::page::files
