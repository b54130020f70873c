// The ring of a terminal's newest output.
#include "tavrin/service/page/terminals/output_ring.hpp"

#include <algorithm>
#include <cstring>

namespace tavrin::service::page::terminals {

void OutputRing::append(std::string_view bytes) {
  // A ring of size zero keeps nothing but still counts, so offsets stay right, and the divisions
  // by `keep_` below are not reached.
  if (keep_ == 0) {
    dropped_ += bytes.size();
    return;
  }
  if (bytes_.empty()) bytes_.resize(keep_);
  if (bytes.size() >= keep_) {
    // Only the newest `keep_` bytes stay: the ring starts again with them.
    dropped_ += size_ + (bytes.size() - keep_);
    bytes = bytes.substr(bytes.size() - keep_);
    std::memcpy(bytes_.data(), bytes.data(), keep_);
    head_ = 0;
    size_ = keep_;
    return;
  }
  // With `keep_` 8, `head_` 0 and `size_` 6, adding 4 bytes drops 2: `head_` becomes 2 and `size_`
  // 4. The tail is then 6, so 2 bytes go to the end of the buffer and 2 to its start.
  if (size_ + bytes.size() > keep_) {
    const std::size_t over = size_ + bytes.size() - keep_;
    head_ = (head_ + over) % keep_;
    size_ -= over;
    dropped_ += over;
  }
  const std::size_t tail = (head_ + size_) % keep_;
  const std::size_t first = std::min(bytes.size(), keep_ - tail);
  std::memcpy(bytes_.data() + tail, bytes.data(), first);
  std::memcpy(bytes_.data(), bytes.data() + first, bytes.size() - first);
  size_ += bytes.size();
}

std::uint64_t OutputRing::clamp(std::uint64_t from) const {
  return std::clamp(from, dropped_, end());
}

// An offset already dropped starts at the oldest byte kept; one past the end gives an empty
// string.
std::string OutputRing::since(std::uint64_t from) const {
  const auto skip = static_cast<std::size_t>(clamp(from) - dropped_);
  const std::size_t n = size_ - skip;
  std::string out(n, '\0');
  // Also keeps an empty ring, whose buffer may not exist yet, away from the modulo and the copies.
  if (n == 0) return out;
  const std::size_t start = (head_ + skip) % keep_;
  const std::size_t first = std::min(n, keep_ - start);
  std::memcpy(out.data(), bytes_.data() + start, first);
  std::memcpy(out.data() + first, bytes_.data(), n - first);
  return out;
}

}  // namespace tavrin::service::page::terminals
