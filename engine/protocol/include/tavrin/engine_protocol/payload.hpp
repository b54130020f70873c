#pragma once
// Request and response payloads field by field, little-endian, as protocol.hpp lays them out.
#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/endian/conversion.hpp>

namespace tavrin::engine_protocol {

// Appends fields to a payload; every field names its width on the wire.
class PayloadWriter {
 public:
  PayloadWriter() : bytes_(&own_) {}
  // Appends to `out` instead of a payload of its own.
  explicit PayloadWriter(std::vector<std::uint8_t>& out) : bytes_(&out) {}
  PayloadWriter(const PayloadWriter&) = delete;
  PayloadWriter& operator=(const PayloadWriter&) = delete;

  PayloadWriter& u8(std::uint8_t v) {
    bytes_->push_back(v);
    return *this;
  }
  PayloadWriter& u16(std::uint16_t v) { return little(v); }
  PayloadWriter& u32(std::uint32_t v) { return little(v); }
  PayloadWriter& i32(std::int32_t v) { return little(static_cast<std::uint32_t>(v)); }
  PayloadWriter& u64(std::uint64_t v) { return little(v); }
  PayloadWriter& f32(float v) { return little(std::bit_cast<std::uint32_t>(v)); }
  PayloadWriter& f64(double v) { return little(std::bit_cast<std::uint64_t>(v)); }
  // A u32 length and the bytes; a length past 32 bits is written as 0xFFFFFFFF.
  PayloadWriter& str(std::string_view s) {
    u32(s.size() >= 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(s.size()));
    bytes_->insert(bytes_->end(), s.begin(), s.end());
    return *this;
  }

  std::span<const std::uint8_t> span() const { return *bytes_; }

 private:
  template <class U>
  PayloadWriter& little(U v) {
    std::uint8_t b[sizeof(U)];
    boost::endian::endian_store<U, sizeof(U), boost::endian::order::little>(b, v);
    bytes_->insert(bytes_->end(), b, b + sizeof(U));
    return *this;
  }

  std::vector<std::uint8_t> own_;
  std::vector<std::uint8_t>* bytes_;
};

// Reads fields from a payload. A read past the end gives 0 (or an empty string) and leaves the
// reader not ok for good, so a request is checked once after all its fields are read.
class PayloadReader {
 public:
  explicit PayloadReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool ok() const { return ok_; }
  std::size_t left() const { return bytes_.size() - at_; }

  std::uint8_t u8() { return little<std::uint8_t>(); }
  std::uint16_t u16() { return little<std::uint16_t>(); }
  std::uint32_t u32() { return little<std::uint32_t>(); }
  std::int32_t i32() { return static_cast<std::int32_t>(little<std::uint32_t>()); }
  std::uint64_t u64() { return little<std::uint64_t>(); }
  float f32() { return std::bit_cast<float>(little<std::uint32_t>()); }
  double f64() { return std::bit_cast<double>(little<std::uint64_t>()); }
  std::string str() {
    const std::uint32_t n = u32();
    if (!ok_ || left() < n) {
      ok_ = false;
      return {};
    }
    std::string s(reinterpret_cast<const char*>(bytes_.data() + at_), n);
    at_ += n;
    return s;
  }

 private:
  template <class U>
  U little() {
    if (left() < sizeof(U)) {
      ok_ = false;
      return 0;
    }
    const U v =
        boost::endian::endian_load<U, sizeof(U), boost::endian::order::little>(bytes_.data() + at_);
    at_ += sizeof(U);
    return v;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace tavrin::engine_protocol
