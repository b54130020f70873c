// Reading the vision routes' bodies through their record tables.
#include "tavrin/service/vision/bodies.hpp"

#include "tavrin/common/json_record.hpp"

namespace tavrin::service::vision {
namespace {

constexpr auto kAsked = json::record("struct Asked", json::field<&Asked::model>("model"),
                                     json::field<&Asked::image>("image"),
                                     json::field<&Asked::conf>("conf", json::Need::Default));
constexpr auto kServe = json::record("struct Serve", json::field<&Serve::name>("name"),
                                     json::field<&Serve::model>("model"),
                                     json::field<&Serve::conf>("conf", json::Need::Default));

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

std::optional<Asked> read_asked(std::string_view body) { return read_body<Asked>(body, kAsked); }
std::optional<Serve> read_serve(std::string_view body) { return read_body<Serve>(body, kServe); }

}  // namespace tavrin::service::vision
