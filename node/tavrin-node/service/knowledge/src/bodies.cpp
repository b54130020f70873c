// Reading the knowledge routes' bodies through their record tables.
#include "tavrin/service/knowledge/bodies.hpp"

#include "tavrin/common/json_record.hpp"

namespace tavrin::service::knowledge {
namespace {

constexpr auto kCreate = json::record("struct Create", json::field<&Create::name>("name"),
                                      json::field<&Create::folder>("folder"));
constexpr auto kWrong = json::record("struct Wrong", json::field<&Wrong::question>("question"),
                                     json::field<&Wrong::answer>("answer"),
                                     json::field<&Wrong::sources>("sources", json::Need::Default));

template <class T, class Table>
std::optional<T> read_body(std::string_view body, const Table& table) {
  // The JSON parser passes over a byte-order mark; a body must not begin with one.
  if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  auto record = json::read_document(body, [&](json::Reader& r) -> Result<T> {
    T value{};
    if (auto ok = table.read(r, value); !ok) return std::unexpected(std::move(ok.error()));
    return value;
  });
  if (!record) return std::nullopt;
  return std::move(*record);
}

}  // namespace

std::optional<Create> read_create(std::string_view body) {
  return read_body<Create>(body, kCreate);
}

std::optional<Wrong> read_wrong(std::string_view body) { return read_body<Wrong>(body, kWrong); }

}  // namespace tavrin::service::knowledge
