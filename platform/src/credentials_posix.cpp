// This user's secrets: the desktop's keyring when one answers, else owner-only files below the
// user's data home.
#include "tavrin/platform/credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "secret_service.hpp"
#include "tavrin/common/encoding.hpp"
#include "tavrin/common/files.hpp"

namespace tavrin::platform {
namespace fs = std::filesystem;

namespace {

std::string os_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::optional<fs::path> data_home() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return fs::path(x);
  if (const char* h = std::getenv("HOME"); h && *h == '/') return fs::path(h) / ".local" / "share";
  return std::nullopt;
}

// A target name may hold any bytes; its file is named by their hexadecimal digits.
std::string file_name(std::string_view target) {
  return to_hex({reinterpret_cast<const std::uint8_t*>(target.data()), target.size()});
}

// The folder of the files now, and the one they were kept in before: inside the node's usual data
// folder, which the device's page browses. A value found there moves to the folder of now at its
// first read.
fs::path folder_path(const fs::path& home, bool before) {
  return before ? home / "tavrin" / "credentials" : home / "tavrin-credentials";
}

// The folder of the files, made when missing. It must be a real folder of this user; its mode is
// set to 0700 whatever it was, so nobody else may list or open what it holds.
Result<fs::path> folder(bool create, bool before = false) {
  auto home = data_home();
  if (!home) return fail("there is no home folder to keep secrets in");
  fs::path dir = folder_path(*home, before);
  if (create) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  }
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return fail(os_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return fail(dir.string() + " is not a folder of this user");
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return fail(os_text(errno));
  return dir;
}

// A file of the folder before is removed once its value is kept again, by the keyring or in the
// folder of now.
bool remove_file(bool before, std::string_view target) {
  auto dir = folder(false, before);
  if (!dir) return true;
  std::error_code ec;
  fs::remove(*dir / file_name(target), ec);
  return !ec;
}

Result<void> file_write(std::string_view target, std::string_view value) {
  auto dir = folder(true);
  if (!dir) return fail("the secret store refused it: " + dir.error().message);
  if (auto w = write_file_atomic(*dir / file_name(target), value, kOwnerOnly); !w)
    return fail("the secret store refused it: " + w.error().message);
  // A copy left in the folder before would be read again only if this one went.
  (void)remove_file(true, target);
  return {};
}

std::optional<std::string> read_from(bool before, std::string_view target) {
  auto dir = folder(false, before);
  if (!dir) return std::nullopt;
  fs::path file = *dir / file_name(target);
  // Only a regular file of this user counts as a kept value; one that others could read is made
  // the owner's alone again.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      static_cast<std::uint64_t>(st.st_size) <= kCredentialMost) {
    if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
      ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == text.size()) out = std::move(text);
  }
  ::close(fd);
  return out;
}

// The value kept as a file: in the folder of now, else in the one before, where it moves to the
// folder of now when no keyring answers (a keyring takes it in `read_credential`).
std::optional<std::string> file_read(std::string_view target, bool ring) {
  if (auto now = read_from(false, target)) return now;
  auto before = read_from(true, target);
  if (before && !ring) (void)file_write(target, *before);
  return before;
}

// False when a file is left behind.
bool file_delete(std::string_view target) {
  const bool now = remove_file(false, target);
  return remove_file(true, target) && now;
}

}  // namespace

std::vector<fs::path> credential_folders() {
  auto home = data_home();
  if (!home) return {};
  return {folder_path(*home, false), folder_path(*home, true)};
}

CredentialStore credential_store() {
  if (Keyring::open()) return {"Secret Service", true};
  return {"owner-only file", false};
}

Result<void> write_credential(std::string_view target, std::string_view value) {
  if (value.size() > kCredentialMost) return fail("the secret is too long");
  // A keyring that is locked or refuses the value leaves it to the files.
  if (auto ring = Keyring::open(); ring && ring->store(target, value)) {
    // An older value kept as a file would be moved in over this one at the next read.
    if (!file_delete(target)) (void)file_write(target, value);
    return {};
  }
  return file_write(target, value);
}

std::optional<std::string> read_credential(std::string_view target) {
  auto ring = Keyring::open();
  auto file = file_read(target, ring.has_value());
  if (!ring) return file;
  if (file) {
    // A value kept as a file (written while no keyring answered) moves into the keyring; the
    // file goes only once the keyring gives the same value back.
    if (ring->store(target, *file) && ring->lookup(target) == file) (void)file_delete(target);
    return file;
  }
  return ring->lookup(target);
}

void delete_credential(std::string_view target) {
  if (auto ring = Keyring::open()) ring->clear(target);
  (void)file_delete(target);
}

}  // namespace tavrin::platform
