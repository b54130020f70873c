// The review routes of a data set: its records listed with their marks, a record marked, and the
// marks applied to the set's files.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "parts.hpp"
#include "tavrin/common/json_body.hpp"
#include "tavrin/service/page/data/bodies.hpp"
#include "tavrin/service/page/data/dataset_folder.hpp"
#include "tavrin/service/page/data/review.hpp"
#include "tavrin/service/page/jobs/page_names.hpp"
#include "tavrin/service/page/jobs/page_route.hpp"

namespace tavrin::service::page::data {
namespace review_routes_impl {
namespace {

using Json = nlohmann::json;

// Holds for the rows of one answer, not for the marks, which are sent whole.
constexpr std::size_t kRowsMost = 20'000;
constexpr std::size_t kKeyMost = 1'000;
constexpr std::size_t kAnswerMost = 100'000;

// The value comes from nlohmann::json, which sorts its keys, so the copy into ordered_json keeps
// them in byte order.
Response answer(const Json& value) {
  return api::json_reply_no_store(200, nlohmann::ordered_json(value));
}

// The file part of a key: everything before its last "#"; none without one.
std::optional<std::string> file_of(const std::string& key) {
  // The last one, because a file's name may hold a "#" itself: "a#b.jsonl#3" belongs to
  // "a#b.jsonl".
  const auto hash = key.rfind('#');
  if (hash == std::string::npos) return std::nullopt;
  return key.substr(0, hash);
}

// Goes through the files in the order of the listing and gives each readable record a row. Marks
// are matched by key only, so a mark whose record has no row is still in "marks".
Response get_review(const fs::path& data, const std::string& id, const fs::path& folder) {
  const Json marks = read_review(data, id);
  std::vector<Json> rows;
  Json other = Json::array();
  for (const auto& name : list_record_files(folder)) {
    bool any = false;
    for (auto& [index, value] : read_record_values(folder / name)) {
      auto record = read_record(value);
      if (!record) continue;
      any = true;
      // Has to be built just as apply_marks_to_file builds it, since the page sends this key back
      // with its mark.
      rows.push_back(Json{{"key", fmt::format("{}#{}", name, index)},
                          {"question", std::move(record->question)},
                          {"answer", std::move(record->answer)}});
    }
    // Files without a single readable record are named, so that the page can tell them from files
    // that were shown.
    if (!any) other.push_back(name);
    // Looked at after a whole file, so the rows can run over: 19,990 and 50 more make 20,040 and
    // are cut to 20,000. Files after this one are then in neither list.
    if (rows.size() >= kRowsMost) {
      rows.resize(kRowsMost);
      break;
    }
  }
  // Records still without a mark come first, with the file order kept in both groups: rows 0, 1, 2
  // with 1 marked become 0, 2, 1.
  std::stable_partition(rows.begin(), rows.end(), [&](const Json& row) {
    return !marks.contains(row["key"].get<std::string>());
  });
  return answer({{"rows", Json(std::move(rows))}, {"marks", marks}, {"other", std::move(other)}});
}

// Reads all the marks, changes one and writes all of them back. This relies on the set's turn held
// by review_step; without it, two requests at once could lose one of the marks.
Response put_review_mark(const fs::path& data, const std::string& id, const Request& request) {
  auto mark = json::read_body<Mark>(request.message.body(), kMark);
  if (!mark) return refuse(400, "give the record and its mark");
  if (mark->key.size() > kKeyMost || mark->key.find('#') == std::string::npos)
    return refuse(400, "no such record");
  Json marks = read_review(data, id);
  // A request without a grade takes the mark away. Taking away one that is not there is no error.
  if (mark->grade) {
    if (*mark->grade != "good" && *mark->grade != "bad")
      return refuse(400, "a record is good or bad");
    Json kept = {{"grade", *mark->grade}};
    // A corrected answer is kept only with "good": a bad record is dropped by the apply, so an
    // answer sent with it is ignored.
    if (*mark->grade == "good" && mark->answer) {
      if (mark->answer->size() > kAnswerMost)
        return refuse(400, "an answer is 100 000 letters at most");
      kept["answer"] = *mark->answer;
    }
    marks[mark->key] = std::move(kept);
  } else {
    marks.erase(mark->key);
  }
  if (auto written = write_review(data, id, marks); !written)
    return refuse(500, written.error().message);
  return answer({{"marked", marks.size()}});
}

// Rewrites the marked files one after another and gathers the new keys in fresh, which replaces
// the whole review at the end. Marks of files no longer listed are therefore gone after a full
// apply.
Response apply_review(const fs::path& data, const std::string& id, const fs::path& folder) {
  const Json marks = read_review(data, id);
  std::set<std::string> marked;
  for (const auto& [key, mark] : marks.items())
    if (auto file = file_of(key)) marked.insert(std::move(*file));
  const auto names = list_record_files(folder);
  Json fresh = Json::object();
  std::size_t fixed = 0, dropped = 0, files = 0;
  std::set<std::string> handled;
  for (const auto& name : marked) {
    // A key is text sent by the page and may name anything, so only names found in the listing are
    // opened.
    if (!std::binary_search(names.begin(), names.end(), name)) continue;
    auto applied = apply_marks_to_file(folder / name, name, marks);
    if (!applied) {
      // The files rewritten so far keep their records' new keys, the others their old marks, so
      // that no mark points at another record than the one it was given for.
      Json kept = fresh;
      for (const auto& [key, mark] : marks.items()) {
        auto file = file_of(key);
        if (!file || !handled.contains(*file)) kept[key] = mark;
      }
      (void)write_review(data, id, kept);
      return refuse(500, fmt::format("{}: {}", name, applied.error().message));
    }
    handled.insert(name);
    fixed += applied->fixed;
    dropped += applied->dropped;
    // A file whose marks changed nothing was not rewritten and is not counted.
    if (applied->fixed + applied->dropped > 0) ++files;
    // The corrected answer is in the file by now, so the new mark holds the grade alone.
    for (const auto& key : applied->new_keys) fresh[key] = {{"grade", "good"}};
  }
  if (auto written = write_review(data, id, fresh); !written)
    return refuse(500, written.error().message);
  return answer({{"fixed", fixed}, {"dropped", dropped}, {"files", files}, {"good", fresh.size()}});
}

enum class Step { Get, Put, Apply };

// The set's folder found, then the set's turn taken for the whole request.
Response review_step(const Shared& shared, Step step, const Request& request) {
  const std::string id = jobs::path_param(request, "id");
  const auto folder = dataset_folder(shared.handles.data, id);
  if (!folder) return refuse(404, "no such data set");
  // The shared pointer is declared before the lock, so the mutex is released before the pointer to
  // it goes. An unknown set was refused above and gets no entry among the turns.
  auto turn = shared.review_turns->of(id);
  std::lock_guard lock(*turn);
  switch (step) {
    case Step::Get: return get_review(shared.handles.data, id, *folder);
    case Step::Put: return put_review_mark(shared.handles.data, id, request);
    case Step::Apply: return apply_review(shared.handles.data, id, *folder);
  }
  return refuse(500, "no such step");
}

}  // namespace
}  // namespace review_routes_impl

api::Router review_routes(std::shared_ptr<const Shared> shared) {
  using review_routes_impl::Step;
  api::Router router;
  auto add = [&](api::http::verb method, std::string path, Step step) {
    router.route(method, std::move(path),
                 jobs::page_route(shared->handles.blocking, [shared, step](const api::Request& r) {
                   return review_routes_impl::review_step(*shared, step, r);
                 }));
  };
  add(api::http::verb::get, "/data/v1/sets/{id}/review", Step::Get);
  add(api::http::verb::put, "/data/v1/sets/{id}/review", Step::Put);
  add(api::http::verb::post, "/data/v1/sets/{id}/review/apply", Step::Apply);
  return router;
}

}  // namespace tavrin::service::page::data
