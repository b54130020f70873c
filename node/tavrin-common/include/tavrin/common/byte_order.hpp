#pragma once
// Little-endian integers appended to a growing byte buffer, for the formats that are written
// piece by piece (file headers, index records). Loads and fixed-place stores use Boost.Endian
// directly, which this header brings in.
#include <boost/endian/conversion.hpp>

#include <cstddef>
#include <cstdint>

#include "tavrin/common/encoding.hpp"

namespace tavrin {

inline void append_little_u32(Bytes& out, std::uint32_t v) {
  const std::size_t at = out.size();
  out.resize(at + 4);
  boost::endian::store_little_u32(out.data() + at, v);
}

inline void append_little_u64(Bytes& out, std::uint64_t v) {
  const std::size_t at = out.size();
  out.resize(at + 8);
  boost::endian::store_little_u64(out.data() + at, v);
}

}  // namespace tavrin
