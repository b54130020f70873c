/*
 * Keeps the place of the models folder in two small text files of the data directory: models.dir
 * names the folder in use and models.move a folder the models should move to. A request only
 * checks the new folder and records it; the move itself runs when the store is next opened, before
 * anything in it is in use. The move is a rename where that works and a copy otherwise. After a
 * move models.dir is written first and models.move removed second, so an interruption between the
 * two leaves a state that the next open can finish.
 */
#include "tavrin/models/models_folder.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>

#include "tavrin/common/files.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/platform/file.hpp"

namespace tavrin::models {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kPathFileMax = 65536;

// Strips the ends only, so a models.dir holding "  /srv/models\n" gives /srv/models while spaces
// inside a path stay.
std::string trim_ascii_space(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The absolute path a small file names, if it does.
std::optional<fs::path> read_path_file(const fs::path& file) {
  auto text = read_text_file(file, kPathFileMax);
  // A file that cannot be used looks the same to callers as one that is absent: models_dir falls
  // back to its default and finish_models_move sees nothing pending.
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  fs::path p = trim_ascii_space(*text);
  // A relative path would depend on the directory the process was started in, so it is refused as
  // well.
  if (p.empty() || !p.is_absolute()) return std::nullopt;
  return p;
}

// Splits the normalised text of a path, without looking at the disk or resolving links. The empty
// last part that a trailing slash leaves is dropped, so "/a/b/" and "/a//b" both give "/", "a",
// "b".
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p.lexically_normal()) {
    std::string s = c.string();
    if (!s.empty()) out.push_back(s);
  }
  return out;
}

std::string path_text(const fs::path& p) { return lossy_utf8(p.string()); }

// Is the folder there with something in it? A folder that cannot be listed counts as empty.
bool has_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  return !ec && it != fs::directory_iterator();
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// Compares whole components, so /a/models2 is not inside /a/models although the text begins the
// same. A folder counts as inside itself. The size test comes first because std::equal would
// otherwise read past the end of the shorter list.
bool path_inside(const fs::path& inner, const fs::path& outer) {
  auto i = components(inner), o = components(outer);
  return i.size() >= o.size() && std::equal(o.begin(), o.end(), i.begin());
}

// Reads the file on each call, so a finished move is seen by the next caller at once.
fs::path models_dir(const fs::path& data_dir) {
  if (auto p = read_path_file(data_dir / "models.dir")) return *p;
  return data_dir / "models";
}

std::optional<fs::path> read_models_move(const fs::path& data_dir) {
  return read_path_file(data_dir / "models.move");
}

Result<void> write_models_move(const fs::path& data_dir, const fs::path& target) {
  return write_file_atomic(data_dir / "models.move", path_text(target));
}

std::optional<Disk> disk_of_path(const std::vector<Disk>& disks, const fs::path& path) {
  std::error_code ec;
  // Links are resolved so that the disk which really holds the folder is found. A path that cannot
  // be resolved, such as one that does not exist yet, is compared as written.
  fs::path p = fs::canonical(path, ec);
  if (ec) p = path;
  std::optional<Disk> best;
  std::size_t best_len = 0;
  for (const auto& d : disks) {
    if (!path_inside(p, d.mount_point)) continue;
    std::size_t len = components(d.mount_point).size();
    // The deepest mount point wins: for /mnt/x/y, /mnt/x has three components and beats /mnt with
    // two. With >= the later of two equal mount points is taken.
    if (!best || len >= best_len) {
      best = d;
      best_len = len;
    }
  }
  return best;
}

std::uint64_t folder_size(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    auto st = fs::symlink_status(p, ec);
    if (ec) continue;
    if (fs::is_directory(st)) {
      total += folder_size(p);
    } else if (fs::is_symlink(st)) {
      // A link adds its own size, not that of its target, so the walk never leaves the folder.
      if (auto link = platform::file_facts_no_follow(p)) total += link->size;
    } else {
      auto size = fs::file_size(p, ec);
      if (!ec) total += size;
    }
  }
  return total;
}

Result<void> request_models_move(const fs::path& data_dir, const fs::path& requested) {
  return request_models_move(data_dir, requested, platform::mounted_disks());
}

Result<void> request_models_move(const fs::path& data_dir, const fs::path& requested,
                                 const std::vector<Disk>& disks) {
  if (!requested.is_absolute()) return fail("name a whole folder, from its disk");
  fs::path current = models_dir(data_dir);
  std::error_code ec;
  // Asking for the folder already in use withdraws a pending move. This has to come before
  // path_inside, which would refuse the same folder as lying inside itself.
  if (same_path(requested, current)) {
    fs::remove(data_dir / "models.move", ec);
    return {};
  }
  // Checked before create_directories, or a refused request would leave a new folder among the
  // models.
  if (path_inside(requested, current))
    return fail("a folder inside the models' own cannot hold them");
  fs::create_directories(requested, ec);
  if (ec) return fail("the folder cannot be made: " + ec.message());
  if (has_entries(requested))
    return fail("the folder is not empty: choose an empty one, or a new one");
  // Writing a real file shows whether the folder takes data.
  fs::path check = requested / ".tavrin-write-check";
  {
    std::FILE* f = std::fopen(check.c_str(), "wbe");
    if (!f) return fail(std::string("Tavrin cannot write there: ") + std::strerror(errno));
    bool ok = std::fwrite("ok", 1, 2, f) == 2;
    int err = errno;
    // Two bytes normally sit in the buffer until fclose, so a failed write may show only there and
    // both results count.
    ok = (std::fclose(f) == 0) && ok;
    if (!ok) {
      fs::remove(check, ec);
      return fail(std::string("Tavrin cannot write there: ") + std::strerror(err));
    }
    // The probe must go: finish_models_move refuses a target that has anything in it.
    fs::remove(check, ec);
  }
  auto disk_r = disk_of_path(disks, requested);
  auto disk_c = disk_of_path(disks, current);
  // When neither disk is known they are taken as the same one. When just one is known they count
  // as different, and an unknown target disk then has 0 bytes free and is refused.
  bool same_disk =
      disk_r && disk_c ? same_path(disk_r->mount_point, disk_c->mount_point) : (!disk_r && !disk_c);
  if (!same_disk) {
    std::uint64_t free = disk_r ? disk_r->free_bytes : 0;
    std::uint64_t size = folder_size(current);
    // Only a move between disks needs room. The message rounds free space down and the need up:
    // 3000 bytes of models count as 1 GB, plus 2, so it says 3.
    if (free < size + kMoveMargin)
      return fail(fmt::format("that disk has {} GB free and the models need {} GB",
                              free / kGigabyte, (size + kGigabyte - 1) / kGigabyte + 2));
  }
  if (auto w = write_models_move(data_dir, requested); !w) return w;
  return {};
}

Result<void> copy_folder(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return fail(ec.message());
  fs::directory_iterator it(source, ec);
  if (ec) return fail(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ec.message());
    const fs::path p = it->path();
    auto st = fs::symlink_status(p, ec);
    if (ec) return fail(ec.message());
    if (fs::is_directory(st)) {
      if (auto r = copy_folder(p, target / p.filename()); !r) return r;
    } else {
      fs::copy_file(p, target / p.filename(), fs::copy_options::overwrite_existing, ec);
      if (ec) return fail(fmt::format("{}: {}", p.string(), ec.message()));
    }
  }
  return {};
}

Result<void> finish_models_move(const fs::path& data_dir) {
  auto target = read_models_move(data_dir);
  if (!target) return {};
  const fs::path& t = *target;
  fs::path current = models_dir(data_dir);
  std::error_code ec;
  // symlink_status does not follow a link, so a models folder that is itself a link counts as
  // there even if its target is gone.
  bool there = fs::exists(fs::symlink_status(current, ec));
  if (!same_path(t, current) && there) {
    std::fprintf(stderr, "tavrin: moving the models from %s to %s\n", current.c_str(), t.c_str());
    if (t.has_parent_path()) {
      fs::create_directories(t.parent_path(), ec);
      if (ec) return fail(ec.message());
    }
    // Checked again because the folder may have been filled since the request.
    if (has_entries(t))
      return fail(fmt::format("{} is not empty: the models stay where they are", path_text(t)));
    fs::remove(t, ec);  // an empty folder in the way of the rename
    fs::rename(current, t, ec);
    // A rename cannot cross file systems; whatever made it fail, the copy is tried next.
    if (ec) {
      if (auto c = copy_folder(current, t); !c) return c;
      // The copy is complete: the new folder becomes the models folder before anything of the
      // old one is deleted, so a failed deletion leaves leftovers and never a store half gone.
      if (auto w = write_file_atomic(data_dir / "models.dir", path_text(t)); !w) return w;
      fs::remove(data_dir / "models.move", ec);
      if (ec) return fail(ec.message());
      fs::remove_all(current, ec);
      if (ec)
        std::fprintf(stderr,
                     "tavrin: the old models folder %s is left behind (%s): delete it by hand\n",
                     current.c_str(), ec.message().c_str());
      std::fprintf(stderr, "tavrin: the models are in %s now\n", t.c_str());
      return {};
    }
    std::fprintf(stderr, "tavrin: the models are in %s now\n", t.c_str());
  }
  // Also reached when there was nothing to rename. If the process stops between the rename and
  // this write, the next run finds no old folder, skips the move and records the new name here.
  if (auto w = write_file_atomic(data_dir / "models.dir", path_text(t)); !w) return w;
  fs::remove(data_dir / "models.move", ec);
  if (ec) return fail(ec.message());
  return {};
}

Result<store::ModelStore> open_model_store(const fs::path& data_dir) {
  if (auto moved = finish_models_move(data_dir); !moved) {
    std::fprintf(stderr, "tavrin: the models did not move (%s); they stay where they were\n",
                 moved.error().message.c_str());
    std::error_code ec;
    // Dropping the request keeps a failing move from being tried at each start. The store is then
    // opened in the folder models_dir names.
    fs::remove(data_dir / "models.move", ec);
  }
  return store::open_model_store_in(models_dir(data_dir));
}

}  // namespace tavrin::models
