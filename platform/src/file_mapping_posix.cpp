// Read-only file mappings with mmap, and read-ahead with madvise.
#include "tavrin/platform/file_mapping.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace tavrin::platform {

// Maps a whole file for reading and keeps the mapping for the life of the object. open takes the
// size from the descriptor, maps that many bytes and closes the descriptor again, since a mapping
// does not need it. Moving hands over the pointer and the size together, leaving the source null
// and zero so that release runs munmap once for a mapping.
MappedFile::MappedFile(MappedFile&& other) noexcept : view_(other.view_), size_(other.size_) {
  other.view_ = nullptr;
  other.size_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    release();
    view_ = other.view_;
    size_ = other.size_;
    other.view_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

MappedFile::~MappedFile() { release(); }

void MappedFile::release() {
  if (view_) ::munmap(view_, size_);
  view_ = nullptr;
  size_ = 0;
}

Result<MappedFile> MappedFile::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_os(fmt::format("cannot open {} ({})", path, std::strerror(errno)), errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail_os(fmt::format("cannot read the size of {} ({})", path, std::strerror(err)), err);
  }
  // mmap refuses a length of zero, so an empty file gets its own error here.
  if (st.st_size <= 0) {
    ::close(fd);
    return fail(ErrorKind::Invalid, fmt::format("{} is empty", path));
  }
  void* view = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  // errno is kept before close, which may overwrite it.
  const int err = errno;
  ::close(fd);
  if (view == MAP_FAILED)
    return fail_os(fmt::format("cannot map {} ({})", path, std::strerror(err)), err);
  MappedFile file;
  file.view_ = view;
  file.size_ = static_cast<std::size_t>(st.st_size);
  return file;
}

void MappedFile::read_ahead(std::uint64_t begin, std::uint64_t end) const {
  if (!view_ || begin >= size_) return;
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // madvise needs a start on a page boundary, so begin is rounded down: with 4096-byte pages, 5000
  // becomes 4096. The end needs no rounding and is only cut to the file's size.
  const std::uint64_t start = begin / page * page;
  const std::uint64_t stop = std::min<std::uint64_t>(end, size_);
  if (stop <= start) return;
  // Advice only: a refusal changes nothing but the speed of later reads.
  (void)::madvise(static_cast<char*>(view_) + start, stop - start, MADV_WILLNEED);
}

}  // namespace tavrin::platform
