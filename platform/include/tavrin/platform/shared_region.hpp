#pragma once
// Named shared memory between this process and a child. The creator owns the name: it removes it
// when the region is released (a child that mapped it keeps its mapping).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tavrin/common/error.hpp"

namespace tavrin::platform {

class SharedMemory {
 public:
  SharedMemory() = default;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  ~SharedMemory();

  // Creates a new region of exactly `size` bytes under `name`; fails with `already_exists` set
  // when the name is taken.
  static Result<SharedMemory> create(std::string_view name, std::size_t size,
                                     bool* already_exists = nullptr);
  // Opens and maps an existing region; refuses one shorter than `size` (mapping past its end
  // would fault on first touch).
  static Result<SharedMemory> open(std::string_view name, std::size_t size);

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  const std::string& name() const { return name_; }

  // The system's object name for a region name: "Local\tavrin-1-0" becomes "/tavrin-1-0".
  static std::string system_name(std::string_view name);

 private:
  void release();
  std::string name_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool owner_ = false;
};

}  // namespace tavrin::platform
