#pragma once
// A route's JSON body read whole as one record of a record table (json_record.hpp).
#include <optional>
#include <string_view>

#include "tavrin/common/json_record.hpp"

namespace tavrin::json {

// None when the body is no such record. A body that begins with a byte-order mark is none too (the
// parser would pass over it).
template <class T, class Table>
std::optional<T> read_body(std::string_view body, const Table& table) {
  if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  auto record = read_document(body, [&](Reader& r) -> Result<T> {
    T value{};
    if (auto ok = table.read(r, value); !ok) return std::unexpected(std::move(ok.error()));
    return value;
  });
  if (!record) return std::nullopt;
  return std::move(*record);
}

}  // namespace tavrin::json
