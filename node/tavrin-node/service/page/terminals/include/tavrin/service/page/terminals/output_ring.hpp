#pragma once
// The newest output of a terminal's shell, at most a fixed number of bytes, each byte named by its
// offset from the terminal's start.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::service::page::terminals {

class OutputRing {
 public:
  explicit OutputRing(std::size_t keep) : keep_(keep) {}

  // Appends the bytes; the oldest beyond the ring's size are dropped.
  void append(std::string_view bytes);
  // The offset of the oldest byte kept: how many were dropped.
  std::uint64_t dropped() const { return dropped_; }
  // The offset after the newest byte: how many were ever written.
  std::uint64_t end() const { return dropped_ + size_; }
  // `from` held inside dropped()..end().
  std::uint64_t clamp(std::uint64_t from) const;
  // The bytes from `clamp(from)` to the end.
  std::string since(std::uint64_t from) const;

 private:
  std::size_t keep_;
  std::vector<char> bytes_;  // made at the first append; the ring starts at head_
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace tavrin::service::page::terminals
