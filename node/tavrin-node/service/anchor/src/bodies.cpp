// The anchor's bodies as record tables, and the model record's file.
#include "tavrin/service/anchor/bodies.hpp"

#include "tavrin/common/files.hpp"
#include "tavrin/common/json_record.hpp"

namespace tavrin::service::anchor {

namespace {
using json::field;
using json::record;
constexpr auto D = json::Need::Default;

// Any JSON number, to the nearest 32-bit float.
Result<void> read_f32(json::Reader& r, float& v) {
  // Reads a double first and then narrows it, so 0.7 is kept as the nearest float, about
  // 0.69999999. A read error goes back to the caller unchanged.
  auto number = r.f64();
  if (!number) return std::unexpected(std::move(number.error()));
  v = static_cast<float>(*number);
  return {};
}
// Widening a float to a double is exact, so nothing more is lost on the way out.
void write_f32(json::Writer& w, const float& v) { w.f64(static_cast<double>(v)); }

// A model record is a few names; a larger file is not one.
constexpr std::uint64_t kAnchorModelMaxBytes = 65'536;

constexpr auto kAsk =
    record("struct Ask", field<&Ask::device>("device"), field<&Ask::owner>("owner", D));
constexpr auto kTold =
    record("struct Told", field<&Told::device>("device"), field<&Told::standing>("standing"),
           field<&Told::revocation>("revocation", D));
constexpr auto kSaid =
    record("struct Said", field<&Said::role>("role"), field<&Said::content>("content"));
// The temperature is a 32-bit float and so brings its own read and write functions; the other two
// fields use the table's usual ones.
constexpr auto kQuestion =
    record("struct Question", field<&Question::messages>("messages"),
           field<&Question::max_tokens>("maxTokens"),
           field<&Question::temperature, &read_f32, &write_f32>("temperature", D));
// The hash is marked D because a choice is written without one and stays so until
// fetch_chosen_model has its model in the store.
constexpr auto kChoice = record("struct Choice", field<&Choice::model>("model"),
                                field<&Choice::quant>("quant", D), field<&Choice::repo>("repo", D),
                                field<&Choice::file>("file", D), field<&Choice::hash>("hash", D));
}  // namespace

TAVRIN_JSON_BY_TABLE(Ask, kAsk)
TAVRIN_JSON_BY_TABLE(Told, kTold)
TAVRIN_JSON_BY_TABLE(Said, kSaid)
TAVRIN_JSON_BY_TABLE(Question, kQuestion)
TAVRIN_JSON_BY_TABLE(Choice, kChoice)

std::optional<AnchorModel> read_anchor_model(const std::filesystem::path& data_dir) {
  // A missing, oversized or malformed file all come back as none, which the anchor task treats as
  // no model chosen.
  auto bytes = read_file(data_dir / kAnchorModelFile, kAnchorModelMaxBytes);
  if (!bytes) return std::nullopt;
  // The view borrows the bytes just read, so they have to stay alive until the parse is done.
  auto record = json::from_json<AnchorModel>(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!record) return std::nullopt;
  return std::move(*record);
}

void write_anchor_model(const std::filesystem::path& data_dir, const AnchorModel& record) {
  (void)write_file_atomic(data_dir / kAnchorModelFile, json::to_json(record));
}

}  // namespace tavrin::service::anchor
