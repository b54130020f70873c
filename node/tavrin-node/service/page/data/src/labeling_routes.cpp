// The labeling routes: a set's pictures and sounds listed with their state, one shown, and its
// boxes and text read and saved.
#include <boost/asio/awaitable.hpp>

#include <cmath>

#include "parts.hpp"
#include "tavrin/api/json_reply.hpp"
#include "tavrin/common/ascii_case.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/common/json_body.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/service/page/data/bodies.hpp"
#include "tavrin/service/page/data/dataset_folder.hpp"
#include "tavrin/service/page/data/label_files.hpp"
#include "tavrin/service/page/jobs/job_files.hpp"
#include "tavrin/service/page/jobs/page_names.hpp"
#include "tavrin/service/page/jobs/page_route.hpp"
#include "tavrin/service/page/jobs/route_helpers.hpp"

namespace tavrin::service::page::data {

namespace {

constexpr std::string_view kNoSet = "no such data set";
constexpr std::string_view kNoPicture = "no such picture in the set";
constexpr std::string_view kNoFile = "no such file in the set";
// The limits on boxes, on a name's length and on text are also written out in the refusals of
// put_boxes_route and put_text_route, so a number changed here has to be changed there too.
constexpr std::size_t kBoxesMost = 1000;
constexpr std::size_t kClassesMost = 1000;
constexpr std::size_t kClassNameMost = 100;
constexpr std::size_t kTextMost = 20'000;
// The largest picture or sound the image route sends.
constexpr std::uint64_t kPictureMost = 256ull << 20;

// The type comes from the name alone, not from the bytes: "Photo.PNG" loses its dot, is lowered to
// "png" and gives image/png. An ending not listed here, or no ending, falls through to image/jpeg,
// which is how .jpg and .jpeg get theirs.
std::string media_type(const fs::path& file) {
  std::string ext = file.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext) c = ascii_lower(c);
  if (ext == "png") return "image/png";
  if (ext == "webp") return "image/webp";
  if (ext == "bmp") return "image/bmp";
  if (ext == "mp3") return "audio/mpeg";
  if (ext == "ogg") return "audio/ogg";
  if (ext == "flac") return "audio/flac";
  if (ext == "wav") return "audio/wav";
  return "image/jpeg";
}

// A picture of a set and the label file it is read from or written to; the refusal when either
// is not the set's. A label file whose folder leads out of the set through a link is refused
// like a picture outside it.
struct Target {
  SetFile file;
  fs::path set;
  fs::path label;
};
// Default builds the label's path from the picture's place in the set alone, for the boxes. Text
// also hands the request's query to text_label_path, for the two text routes.
enum class LabelAt { Default, Text };

// The common first step of the boxes and text routes. The error side is a finished response, so a
// handler passes it on as it is; no_file lets each say "picture" or "file".
std::expected<Target, Response> find_target(const Shared& s, const Request& request, LabelAt at,
                                            std::string_view no_file) {
  // The iterator is used without a test against end(), so a handler that comes through here must
  // be registered on a path with {id} in it.
  const auto set = dataset_folder(s.handles.data, request.params.find("id")->second);
  if (!set) return std::unexpected(refuse(404, kNoSet));
  const auto query = jobs::query_of(request);
  auto file = resolve_set_file(*set, query);
  if (!file) return std::unexpected(refuse(404, no_file));
  fs::path label = at == LabelAt::Default ? default_label_path(*set, file->rel)
                                          : text_label_path(*set, file->rel, query);
  // This stands before the return, so a handler that has a Target can read or write its label
  // without testing the path again.
  if (!label_path_inside(*set, label)) return std::unexpected(refuse(404, no_file));
  return Target{std::move(*file), *set, std::move(label)};
}

// The folder and the classes are answered even when the listing of the pictures fails.
asio::awaitable<Response> label_list_route(Handles h, Request request) {
  const auto set = dataset_folder(h->handles.data, request.params.find("id")->second);
  if (!set) co_return refuse(404, "no such data set, or its folder is gone");
  const auto marks = read_auto_marks(*set);
  Json pictures = Json::array();
  try {
    // The lambda writes to this coroutine's locals by reference. They live in its frame, so the
    // wait has to stay: without co_await the frame could be gone while the listing still runs.
    co_await h->handles.blocking.run([&] { pictures = list_label_pictures(*set, marks); });
  } catch (const std::exception&) {
    // A listing that throws still gives a 200, with an empty array of pictures and not an error.
    pictures = Json::array();
  }
  // A folder's name on disk may be any bytes, and nlohmann's default dump throws on a string that
  // is not UTF-8, hence lossy_utf8.
  co_return api::json_reply_no_store(200, Json{{"folder", lossy_utf8(set->string())},
                                               {"classes", read_classes(*set)},
                                               {"pictures", std::move(pictures)}});
}

// Does without find_target, as no label path is needed. A missing set and a missing file end in
// the same 404.
asio::awaitable<Response> label_image_route(Handles h, Request request) {
  const auto set = dataset_folder(h->handles.data, request.params.find("id")->second);
  const auto file = set ? resolve_set_file(*set, jobs::query_of(request)) : std::nullopt;
  if (!file) co_return refuse(404, kNoPicture);
  // Optional, so that a file not read differs from an empty one: the first stays without a value
  // and gives 404, the second is sent with 200 and no bytes.
  std::optional<Bytes> bytes;
  try {
    co_await h->handles.blocking.run([&] {
      auto read = read_file(file->path, kPictureMost);
      if (read) bytes = std::move(*read);
    });
  } catch (const std::exception&) {
    bytes.reset();
  }
  if (!bytes) co_return refuse(404, "the picture did not open");
  Response r =
      Response::text(200, media_type(file->path),
                     std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  r.headers.emplace_back("cache-control", "no-store");
  co_return r;
}

asio::awaitable<Response> get_boxes_route(Handles h, Request request) {
  auto target = find_target(*h, request, LabelAt::Default, kNoPicture);
  if (!target) co_return std::move(target.error());
  // "labelled" tells a picture whose label file holds no boxes from one that has no label file
  // yet; the boxes alone could not.
  co_return api::json_reply_no_store(200, Json{{"boxes", box_json(read_label_boxes(target->label))},
                                               {"labelled", jobs::is_file(target->label)}});
}

// Each number is judged alone: x and y may be 0, w and h must be above 0, and 1 is the highest for
// the four. So x = 0, w = 1 passes and w = 0 does not. NaN and the infinities fail at isfinite.
bool inside_picture(const Box& b) {
  auto fraction = [](double v, bool zero) {
    return std::isfinite(v) && (zero ? v >= 0 : v > 0) && v <= 1;
  };
  return fraction(b.x, true) && fraction(b.y, true) && fraction(b.w, false) && fraction(b.h, false);
}

// Blank is judged after trimming, but the name itself is not changed: " cat " passes and goes to
// classes_text with its spaces. A line break is refused because a name has to stay one line.
bool good_class_name(std::string_view name) {
  return !trim_unicode(name).empty() && name.size() <= kClassNameMost &&
         name.find_first_of("\r\n") == std::string_view::npos;
}

// Writes up to two files in turn, classes.txt and then the label file, and clears the automatic
// mark last.
asio::awaitable<Response> put_boxes_route(Handles h, Request request) {
  auto target = find_target(*h, request, LabelAt::Default, kNoPicture);
  if (!target) co_return std::move(target.error());
  // Every check comes before the first write: a refused save changes nothing.
  auto labels = json::read_body<Labels>(request.message.body(), kLabels);
  if (!labels) co_return refuse(400, kGiveBoxes);
  if (labels->boxes.size() > kBoxesMost)
    co_return refuse(400, "a picture holds 1000 boxes at most");
  for (const Box& box : labels->boxes)
    if (!inside_picture(box))
      co_return refuse(400, "a box is said in fractions of the picture, inside it");
  // Classes left out skip this check and the write below, so classes.txt stays as it is. An empty
  // list is not the same: it passes, as all_of holds for no elements, and is written.
  if (labels->classes &&
      (labels->classes->size() > kClassesMost ||
       !std::all_of(labels->classes->begin(), labels->classes->end(), good_class_name)))
    co_return refuse(400, "a class name is one line, 100 letters at most");

  // The names go before the boxes that refer to them by number. If this write fails, the route
  // ends here with the label file untouched.
  if (labels->classes)
    if (auto written =
            write_file_atomic(target->set / "classes.txt", classes_text(*labels->classes),
                              WriteOptions{.create_parent = false});
        !written)
      co_return refuse(500, written.error().message);
  std::vector<LabelBox> boxes;
  boxes.reserve(labels->boxes.size());
  // LabelBox takes the class number as a double beside the fractions. The cast is written out
  // because a braced list does not accept an integer narrowed to double.
  for (const Box& b : labels->boxes) boxes.push_back({double(b.cls), b.x, b.y, b.w, b.h});
  if (auto written = write_label_file(target->label, box_lines(boxes)); !written)
    co_return refuse(500, written.error().message);
  // After the label file is written, so that a failed save leaves the automatic mark in place.
  drop_auto_mark(target->set, target->file.rel);
  co_return api::json_reply_no_store(200, Json{{"boxes", boxes.size()}});
}

asio::awaitable<Response> get_text_route(Handles h, Request request) {
  auto target = find_target(*h, request, LabelAt::Text, kNoFile);
  if (!target) co_return std::move(target.error());
  auto text = read_text_file(target->label, kLabelFileMost);
  // A file that is missing, unreadable or not UTF-8 gives an empty text with a 200, not an error.
  // "labelled" is still true when the file is there.
  std::string said = text && is_valid_utf8(*text) ? std::move(*text) : std::string();
  co_return api::json_reply_no_store(
      200, Json{{"text", std::move(said)}, {"labelled", jobs::is_file(target->label)}});
}

asio::awaitable<Response> put_text_route(Handles h, Request request) {
  auto target = find_target(*h, request, LabelAt::Text, kNoFile);
  if (!target) co_return std::move(target.error());
  auto said = json::read_body<Said>(request.message.body(), kSaid);
  if (!said) co_return refuse(400, kGiveText);
  // A view into said->text, so said has to live until the text is copied into content below.
  const std::string_view text = trim_unicode(said->text);
  if (text.size() > kTextMost) co_return refuse(400, "a label's text is 20 000 letters at most");
  // What is stored is the trimmed text and one line break: "  cat \n" becomes "cat\n". An empty
  // text is accepted and leaves a file with just the line break, so the file counts as labelled
  // afterwards.
  std::string content(text);
  content += '\n';
  if (auto written = write_label_file(target->label, content); !written)
    co_return refuse(500, written.error().message);
  co_return api::json_reply_no_store(200, Json{{"saved", true}});
}

}  // namespace

// The handlers are coroutines that take Handles and Request by value: the copies live in the
// coroutine's frame, while a reference could outlast its object once the handler waits.
api::Router labeling_routes(Handles h) {
  api::Router router;
  auto add = [&](http::verb method, std::string path,
                 asio::awaitable<Response> (*handler)(Handles, Request)) {
    router.route(method, std::move(path), jobs::page_route(h, handler));
  };
  add(http::verb::get, "/data/v1/sets/{id}/label", label_list_route);
  add(http::verb::get, "/data/v1/sets/{id}/label/image", label_image_route);
  add(http::verb::get, "/data/v1/sets/{id}/label/boxes", get_boxes_route);
  add(http::verb::put, "/data/v1/sets/{id}/label/boxes", put_boxes_route);
  add(http::verb::get, "/data/v1/sets/{id}/label/text", get_text_route);
  add(http::verb::put, "/data/v1/sets/{id}/label/text", put_text_route);
  return router;
}

}  // namespace tavrin::service::page::data
