// The review's record files, the records in them, and the marks applied to them.
#include "tavrin/service/page/data/review.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "tavrin/common/ascii_case.hpp"
#include "tavrin/common/encoding.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/common/json.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/platform/file.hpp"
#include "tavrin/service/page/data/dataset_folder.hpp"
#include "tavrin/service/page/jobs/job_files.hpp"
#include "tavrin/service/page/jobs/page_names.hpp"

namespace tavrin::service::page::data {
namespace review_ops {
namespace {

using JsonValue = nlohmann::json;

// Counted from the set's folder as 0: a file in a/b/c/d/e/f/ is still found, one a folder deeper
// is not.
constexpr int kFolderLevels = 6;
// The limit for showing records. A larger file gives no rows in the review, while an apply reads
// with kAnyFile.
constexpr std::uint64_t kListedFileMost = 104'857'600;
// Marks hold answers of up to 100 KB each: a review may be far larger than a job's record.
constexpr std::uint64_t kReviewFileMost = (4ull << 30) - 1;
// A record file rewritten by an apply is read whatever its size.
constexpr std::uint64_t kAnyFile = ~0ull;

// The order is the priority. A record with both "question" and "input" is shown with its
// "question".
constexpr const char* kQuestionKeys[] = {"question",    "prompt", "input",
                                         "instruction", "q",      "savol"};
// Also tried in order. The key that matched is kept in the record's AnswerPlace, so that an apply
// writes the new answer back under the same key.
constexpr const char* kAnswerKeys[] = {"answer", "response", "output", "completion",
                                       "a",      "javob",    "target"};

// Text that does not parse gives no value, which lets the callers pass over a broken line and go
// on with the next.
std::optional<JsonValue> one_value(std::string_view text) {
  auto value = json::read_document(text, [](json::Reader& r) { return r.any(); });
  if (!value) return std::nullopt;
  return JsonValue(*value);
}

bool is_lines_file(std::string_view name) { return name.ends_with(".jsonl"); }

// The part after the last dot counts, in either case: "a.b.JSON" is a record file, and a name
// without a dot is not.
bool is_record_file_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = ascii_lower(c);
  return ext == "json" || ext == "jsonl";
}

// The text of a string member, or none.
const std::string* text_member(const JsonValue& object, const char* key) {
  // The pointer leads into the object's own string, so it is good only as long as the object lives
  // unchanged.
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Takes the first user message as the question and the last assistant message as the answer: for
// system, user, assistant, user, assistant these are messages 1 and 4. If the content of either is
// not a string, the whole chat is no record; no other message is tried in its place.
std::optional<ReviewRecord> chat_record(const JsonValue& messages) {
  if (messages.empty()) return std::nullopt;
  const std::string* question = nullptr;
  for (const auto& m : messages)
    if (m.is_object() && m.contains("role") && m["role"] == "user") {
      question = text_member(m, "content");
      if (!question) return std::nullopt;
      break;
    }
  if (!question) return std::nullopt;
  // The test comes before the step down, so the unsigned counter does not wrap: 3 messages are
  // visited as 2, 1, 0.
  for (std::size_t i = messages.size(); i-- > 0;) {
    const JsonValue& m = messages[i];
    if (m.is_object() && m.contains("role") && m["role"] == "assistant") {
      const std::string* answer = text_member(m, "content");
      if (!answer) return std::nullopt;
      // The place is the message's index in the array, which apply_marks_to_file uses to write
      // into that same message.
      return ReviewRecord{*question, *answer, AnswerPlace(i)};
    }
  }
  return std::nullopt;
}

Error file_error(std::string message, int os_error = 0) {
  Error e(ErrorKind::Io, std::move(message));
  e.os_error = os_error;
  return e;
}

// One line or element of a record file as an apply goes through it.
struct Item {
  // The place in the file before the apply, blank and broken lines counted. With the file's name
  // it makes the key a mark is found by.
  std::size_t index = 0;
  std::string_view text;  // a line as read, without its ending
  // Empty for a line that is not JSON; an element of an array has its value.
  std::optional<JsonValue> value;
  // Chooses, for a lines file, between writing the text as it was read and writing the value anew.
  bool changed = false;
};

}  // namespace
}  // namespace review_ops

using review_ops::JsonValue;

// An array under "messages" decides alone: if it holds no usable chat, the flat keys are not
// tried. When "messages" is something else, the record is read by its flat keys.
std::optional<ReviewRecord> read_record(const JsonValue& value) {
  using namespace review_ops;
  if (!value.is_object()) return std::nullopt;
  if (const auto it = value.find("messages"); it != value.end() && it->is_array())
    return chat_record(*it);
  const std::string* question = nullptr;
  for (const char* key : kQuestionKeys)
    if ((question = text_member(value, key))) break;
  if (!question) return std::nullopt;
  for (const char* key : kAnswerKeys)
    if (const std::string* answer = text_member(value, key))
      return ReviewRecord{*question, *answer, AnswerPlace(std::string(key))};
  return std::nullopt;
}

// Walks with its own stack, not by recursion. is_directory follows links, so the depth limit is
// also what ends a link that leads back to a folder above it. A folder that cannot be opened adds
// nothing and does not stop the walk.
std::vector<std::string> list_record_files(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::vector<std::pair<fs::path, int>> stack{{folder, 0}};
  while (!stack.empty()) {
    auto [at, depth] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(at, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const std::string name = lossy_utf8(it->path().filename().string());
      // Holds for folders too: nothing below a folder whose name begins with a dot is listed.
      if (name.starts_with('.')) continue;
      std::error_code kind;
      if (fs::is_directory(it->path(), kind)) {
        if (depth < review_ops::kFolderLevels) stack.emplace_back(it->path(), depth + 1);
        continue;
      }
      if (!review_ops::is_record_file_name(name)) continue;
      std::string rel = lossy_utf8(fs::relative(it->path(), folder, kind).generic_string());
      if (kind) continue;
      std::replace(rel.begin(), rel.end(), '\\', '/');
      names.push_back(std::move(rel));
    }
  }
  // apply_review looks names up in this list by binary search, which needs the order.
  std::sort(names.begin(), names.end());
  return names;
}

// A line's position is its record's number, so empty lines are kept: "a\r\n\nb" gives "a", "" and
// "b". A line break at the very end opens no further line. The views point into the caller's text,
// which has to outlive them.
std::vector<std::string_view> record_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::pair<std::size_t, JsonValue>> read_record_values(
    const std::filesystem::path& path) {
  std::vector<std::pair<std::size_t, JsonValue>> out;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > review_ops::kListedFileMost) return out;
  auto text = read_text_file(path, review_ops::kListedFileMost);
  if (!text || !is_valid_utf8(*text)) return out;
  if (review_ops::is_lines_file(path.filename().string())) {
    const auto lines = record_lines(*text);
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (auto value = review_ops::one_value(lines[i])) out.emplace_back(i, std::move(*value));
    return out;
  }
  auto value = review_ops::one_value(*text);
  if (!value || !value->is_array()) return out;
  for (std::size_t i = 0; i < value->size(); ++i) out.emplace_back(i, std::move((*value)[i]));
  return out;
}

// Works in memory first: the records are read, bad ones left out, answers replaced and the kept
// ones numbered anew. The file is written at the very end, and only when something was fixed or
// dropped.
Result<Applied> apply_marks_to_file(const std::filesystem::path& path, std::string_view name,
                                    const JsonValue& marks) {
  using namespace review_ops;
  auto read = read_text_file(path, kAnyFile);
  if (!read) return std::unexpected(file_error(read.error().message, read.error().os_error));
  // The items of a lines file hold views into this string, so it has to stay unchanged until the
  // new content is built.
  const std::string text = std::move(*read);
  if (!is_valid_utf8(text)) return std::unexpected(file_error("the file is not UTF-8 text"));
  const bool lines = is_lines_file(path.filename().string());

  std::vector<Item> items;
  if (lines) {
    const auto all = record_lines(text);
    for (std::size_t i = 0; i < all.size(); ++i) items.push_back({i, all[i], one_value(all[i])});
  } else {
    auto value = json::read_document(text, [](json::Reader& r) { return r.any(); });
    if (!value) return std::unexpected(Error(value.error().message, ErrorKind::Invalid));
    // A document that is not an array gives no items. Nothing is then fixed or dropped, and the
    // file is left alone.
    if (value->is_array())
      for (std::size_t i = 0; i < value->size(); ++i)
        items.push_back({i, {}, JsonValue((*value)[i])});
  }

  Applied applied;
  std::vector<Item> kept;
  for (auto& item : items) {
    const auto mark = marks.find(fmt::format("{}#{}", name, item.index));
    if (mark == marks.end()) {
      kept.push_back(std::move(item));
      continue;
    }
    // Comes before the test of the value, so a line marked bad goes even if it is not JSON.
    if (mark->is_object() && mark->contains("grade") && (*mark)["grade"] == "bad") {
      ++applied.dropped;
      continue;
    }
    if (item.value) {
      const JsonValue* answer =
          mark->is_object() && mark->contains("answer") && (*mark)["answer"].is_string()
              ? &(*mark)["answer"]
              : nullptr;
      auto record = answer ? read_record(*item.value) : std::nullopt;
      // An answer equal to the one in the file is no fix, so by itself it does not cause a
      // rewrite.
      if (record && answer->get_ref<const std::string&>() != record->answer) {
        if (const auto* at = std::get_if<std::size_t>(&record->place))
          (*item.value)["messages"][*at]["content"] = *answer;
        else
          (*item.value)[std::get<std::string>(record->place)] = *answer;
        item.changed = true;
        ++applied.fixed;
      }
      // Must come before the push_back below: the size of kept is the number this record is about
      // to get. If record 0 is dropped and record 1 is marked good, "f.jsonl#1" becomes
      // "f.jsonl#0".
      applied.new_keys.push_back(fmt::format("{}#{}", name, kept.size()));
    }
    kept.push_back(std::move(item));
  }
  // With nothing dropped no number has moved, so the new keys still fit the untouched file.
  if (applied.fixed == 0 && applied.dropped == 0) return applied;

  // For "train.jsonl" the copy is "train.jsonl.before-review", an ending the listing does not take
  // for a record file. It is made only when there is none, so a second apply keeps the state from
  // before the first. If it cannot be made, the file is not touched.
  std::filesystem::path copy = path;
  copy += ".before-review";
  std::error_code ec;
  if (!std::filesystem::exists(copy, ec) || ec) {
    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(file_error(ec.message(), ec.value()));
  }
  std::string content;
  if (lines) {
    for (const auto& item : kept) {
      // A changed record is written on one line with its keys in byte order, as nlohmann::json
      // holds them. The others keep their own spacing and key order.
      if (item.changed)
        content += item.value->dump(-1, ' ', false, JsonValue::error_handler_t::replace);
      else
        content += item.text;
      content += '\n';
    }
    // With every line dropped the file holds a single line break, not zero bytes; record_lines
    // reads it back as one empty line.
    if (kept.empty()) content = "\n";
  } else {
    JsonValue array = JsonValue::array();
    // The values are there for sure, as items made from an array are given one. They are moved
    // out, so kept must not be read after this.
    for (auto& item : kept) array.push_back(std::move(*item.value));
    content = array.dump(2, ' ', false, JsonValue::error_handler_t::replace);
  }
  if (auto written = write_file_atomic(path, content, WriteOptions{.create_parent = false});
      !written)
    return std::unexpected(file_error(written.error().message));
  return applied;
}

std::filesystem::path review_path(const std::filesystem::path& data_dir, std::string_view id) {
  return datasets_folder(data_dir) / std::string(id) / "review.json";
}

// A review that is missing, unreadable or not a JSON object reads as no marks, so the callers need
// no case of their own for a set not yet reviewed.
JsonValue read_review(const std::filesystem::path& data_dir, std::string_view id) {
  auto text = read_text_file(review_path(data_dir, id), review_ops::kReviewFileMost);
  if (!text) return JsonValue::object();
  auto value = review_ops::one_value(*text);
  return value && value->is_object() ? std::move(*value) : JsonValue::object();
}

Result<void> write_review(const std::filesystem::path& data_dir, std::string_view id,
                          const JsonValue& marks) {
  return jobs::write_json_atomic(review_path(data_dir, id), nlohmann::ordered_json(marks));
}

}  // namespace tavrin::service::page::data
