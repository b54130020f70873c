// Whole-file reads and writes.
#include "tavrin/common/files.hpp"

// The system calls are made here rather than through the platform layer: whole-file writes with
// fsync are the foundation every component uses, the platform component included, which is built
// on this one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <fstream>

namespace tavrin {
namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return std::strerror(err); }

Result<void> write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

}  // namespace

Result<void> write_file_atomic(const fs::path& path, std::span<const std::uint8_t> data,
                               const WriteOptions& options) {
  std::error_code ec;
  if (options.create_parent && path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec)
      return fail(
          fmt::format("cannot create folder {} ({})", path.parent_path().string(), ec.message()));
  }
  // A name of this call's own: writers of one file at once each write theirs whole, and the last
  // rename wins with one whole file (never a mix of two in one temporary file).
  static std::atomic<std::uint64_t> calls{0};
  fs::path part = path;
  part += fmt::format(".{}-{}.part", ::getpid(), calls.fetch_add(1));
  auto mode = static_cast<mode_t>(options.mode);
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(fmt::format("cannot write {} ({})", part.string(), os_error(errno)));
  ::fchmod(fd, mode);  // the umask may have narrowed or the file may have existed with other bits
  auto written = write_all(fd, data.data(), data.size());
  if (written && ::fsync(fd) != 0) written = fail(os_error(errno));
  ::close(fd);
  if (!written) {
    ::unlink(part.c_str());
    return fail(fmt::format("cannot write {} ({})", part.string(), written.error().message));
  }
  if (::rename(part.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(part.c_str());
    return fail(fmt::format("cannot replace {} ({})", path.string(), os_error(err)));
  }
  if (path.has_parent_path()) {
    int dfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return {};
}

Result<void> write_file_atomic(const fs::path& path, std::string_view text,
                               const WriteOptions& options) {
  return write_file_atomic(path, as_bytes(text), options);
}

Result<bool> write_file_new(const fs::path& path, std::span<const std::uint8_t> data,
                            const WriteOptions& options) {
  static std::atomic<std::uint64_t> calls{0};
  fs::path side = path;
  side += fmt::format(".{}-{}.new", ::getpid(), calls.fetch_add(1));
  auto written = write_file_atomic(side, data, options);
  if (!written) return std::unexpected(written.error());
  std::error_code linked, ec;
  fs::create_hard_link(side, path, linked);
  fs::remove(side, ec);
  if (linked == std::errc::file_exists) return false;
  if (linked)
    return fail_os(fmt::format("cannot write {} ({})", path.string(), linked.message()),
                   linked.value());
  return true;
}

Result<Bytes> read_file(const fs::path& path, std::uint64_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return fail_os(fmt::format("cannot read {} ({})", path.string(), os_error(errno)), errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail_os(fmt::format("cannot read {} ({})", path.string(), os_error(err)), err);
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return fail(fmt::format("{} is too large ({} bytes, at most {})", path.string(), st.st_size,
                            max_bytes));
  }
  Bytes out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail_os(fmt::format("cannot read {} ({})", path.string(), os_error(err)), err);
    }
    if (r == 0) break;
    if (out.size() + static_cast<std::size_t>(r) > max_bytes) {
      ::close(fd);
      return fail(fmt::format("{} is too large (more than {} bytes)", path.string(), max_bytes));
    }
    out.insert(out.end(), buf, buf + r);
  }
  ::close(fd);
  return out;
}

Result<std::string> read_text_file(const fs::path& path, std::uint64_t max_bytes) {
  auto bytes = read_file(path, max_bytes);
  if (!bytes) return std::unexpected(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

std::optional<std::string> read_trimmed_file(const fs::path& folder, std::string_view name) {
  std::ifstream in(folder / name, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buf[4096];
  // Attribute files are small; stop reading at 1 MiB whatever the file claims.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > (1u << 20)) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  std::size_t b = 0, e = text.size();
  while (b < e && space(text[b])) ++b;
  while (e > b && space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

}  // namespace tavrin
