#pragma once
// A whole file mapped read-only, so that the system can be asked to read parts of it ahead of use.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tavrin/common/error.hpp"

namespace tavrin::platform {

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  ~MappedFile();

  // Maps the file whole; an empty file is refused (there is nothing to map).
  [[nodiscard]] static Result<MappedFile> open(const std::string& path);

  std::size_t size() const { return size_; }
  // Asks the system to read bytes [begin, end) ahead, from the page that holds `begin`; the part
  // past the file's end is dropped. It does not wait for the reads.
  void read_ahead(std::uint64_t begin, std::uint64_t end) const;

 private:
  void release();
  void* view_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tavrin::platform
