/*
 * Maps named POSIX shared memory into the process and ties its lifetime to a movable object. One
 * side calls create, which makes the object exclusively and becomes its owner; others call open
 * with the same name and a size that must already be there. Both close the descriptor once the
 * mapping exists, since a mapping outlives it. Whichever object ends up holding the mapping unmaps
 * it in release, and an owner also unlinks the name.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "tavrin/platform/shared_region.hpp"

namespace tavrin::platform {

// "Local\a/b" becomes "/a_b": the prefix goes first, then each remaining slash turns into an
// underscore. Create, open and release share this mapping, so they agree on the system's name.
std::string SharedMemory::system_name(std::string_view name) {
  // Drop an object-namespace prefix such as "Local\"; POSIX names are one component after "/".
  if (auto slash = name.rfind('\\'); slash != std::string_view::npos) name = name.substr(slash + 1);
  std::string out = "/";
  for (char c : name) out += (c == '/' ? '_' : c);
  return out;
}

SharedMemory::SharedMemory(SharedMemory&& o) noexcept
    : name_(std::move(o.name_)), data_(o.data_), size_(o.size_), owner_(o.owner_) {
  // The source must give up both mapping and ownership, or its destructor would unmap the memory
  // and unlink the name under the new holder.
  o.data_ = nullptr;
  o.size_ = 0;
  o.owner_ = false;
}

SharedMemory& SharedMemory::operator=(SharedMemory&& o) noexcept {
  if (this != &o) {
    // Lets go of the region held so far before its fields are overwritten; the self-assignment
    // test keeps this from destroying the very region being moved.
    release();
    name_ = std::move(o.name_);
    data_ = o.data_;
    size_ = o.size_;
    owner_ = o.owner_;
    o.data_ = nullptr;
    o.size_ = 0;
    o.owner_ = false;
  }
  return *this;
}

SharedMemory::~SharedMemory() { release(); }

void SharedMemory::release() {
  if (data_) ::munmap(data_, size_);
  // Unlinking removes just the name: processes that have the region mapped keep their memory, but
  // a later open no longer finds it.
  if (owner_) ::shm_unlink(system_name(name_).c_str());
  data_ = nullptr;
  size_ = 0;
  owner_ = false;
}

Result<SharedMemory> SharedMemory::create(std::string_view name, std::size_t size,
                                          bool* already_exists) {
  if (already_exists) *already_exists = false;
  auto sys = system_name(name);
  // O_EXCL makes creation fail on an existing name, so two creators never both become owner. That
  // case still returns an error; already_exists only tells it apart from the others.
  int fd = ::shm_open(sys.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST && already_exists) *already_exists = true;
    return fail_os(std::strerror(errno), errno);
  }
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    // Saved first, because close and shm_unlink may overwrite errno.
    int err = errno;
    ::close(fd);
    ::shm_unlink(sys.c_str());
    return fail_os(std::strerror(err), err);
  }
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  int err = errno;
  ::close(fd);
  if (p == MAP_FAILED) {
    ::shm_unlink(sys.c_str());
    return fail_os(std::strerror(err), err);
  }
  SharedMemory region;
  region.name_ = std::string(name);
  region.data_ = static_cast<std::uint8_t*>(p);
  region.size_ = size;
  region.owner_ = true;
  return region;
}

Result<SharedMemory> SharedMemory::open(std::string_view name, std::size_t size) {
  auto sys = system_name(name);
  int fd = ::shm_open(sys.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0)
    return fail_os(fmt::format("cannot open the shared region {} ({})", name, std::strerror(errno)),
                   errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail_os(std::strerror(err), err);
  }
  // Touching pages beyond the object's end would raise SIGBUS, so a region that is too small is
  // refused before mapping. A larger one is accepted, with just the first size bytes mapped.
  if (static_cast<std::uint64_t>(st.st_size) < size) {
    ::close(fd);
    return fail(
        fmt::format("the shared region {} holds {} bytes, fewer than {}", name, st.st_size, size));
  }
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  int err = errno;
  ::close(fd);
  if (p == MAP_FAILED) return fail_os(std::strerror(err), err);
  SharedMemory region;
  region.name_ = std::string(name);
  region.data_ = static_cast<std::uint8_t*>(p);
  region.size_ = size;
  return region;
}

}  // namespace tavrin::platform
