// Reading the data routes' bodies through their record tables.
#include "tavrin/service/page/data/bodies.hpp"

#include "tavrin/common/json_body.hpp"

namespace tavrin::service::page::data {

// A box is read within the boxes' list as a record of its own.
void write_json(json::Writer& w, const Box& v);
[[nodiscard]] Result<void> read_json(json::Reader& r, Box& v);

namespace {

constexpr auto kCreate =
    json::record("struct Create", json::field<&Create::name>("name"),
                 json::field<&Create::folder>("folder"), json::field<&Create::kind>("kind"),
                 json::field<&Create::project>("project", json::Need::Default),
                 json::field<&Create::keep>("keep", json::Need::Default));
constexpr auto kSaid = json::record("struct Said", json::field<&Said::text>("text"));
constexpr auto kBox =
    json::record("struct Box", json::field<&Box::cls>("cls"), json::field<&Box::x>("x"),
                 json::field<&Box::y>("y"), json::field<&Box::w>("w"), json::field<&Box::h>("h"));
constexpr auto kLabels =
    json::record("struct Labels", json::field<&Labels::boxes>("boxes"),
                 json::field<&Labels::classes>("classes", json::Need::Default));
constexpr auto kMark = json::record("struct Mark", json::field<&Mark::key>("key"),
                                    json::field<&Mark::grade>("grade", json::Need::Optional),
                                    json::field<&Mark::answer>("answer", json::Need::Default));

}  // namespace

TAVRIN_JSON_BY_TABLE(Box, kBox)

std::optional<Create> read_create(std::string_view body) {
  return json::read_body<Create>(body, kCreate);
}
std::optional<Said> read_said(std::string_view body) { return json::read_body<Said>(body, kSaid); }
std::optional<Labels> read_labels(std::string_view body) {
  return json::read_body<Labels>(body, kLabels);
}
std::optional<Mark> read_mark(std::string_view body) { return json::read_body<Mark>(body, kMark); }

}  // namespace tavrin::service::page::data
