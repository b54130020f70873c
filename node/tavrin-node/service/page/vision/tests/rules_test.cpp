// The vision routes' rules that are tables: the bodies as strict records, the confidence a picture
// is asked with, the served list's names and "loaded", and a detection's reply.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tavrin/common/json_body.hpp"
#include "tavrin/service/page/vision/bodies.hpp"
#include "tavrin/service/page/vision/served_list.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::page::vision {
namespace {

// Checks the steps around a picture's detection one at a time: reading the request, choosing the
// confidence, finding the model among the served entries and shaping the worker's answer. The
// served entries are plain JSON values that may be malformed, so the tests mix in numbers, wrong
// types and missing fields and expect a weaker result instead of a failure. The list test builds
// on its own steps, marking before removing. Only the test of `ServedFile` touches the disk, in a
// temporary folder of its own.
TEST(VisionBodies, ReadAsStrictRecords) {
  struct Case {
    const char* body;
    bool reads;
  };
  // `conf` may be null or left out, but not a string. Arrays fill `model`, `image` and `conf` in
  // that order: two or three items read, one or four do not. An unknown key is skipped, whereas a
  // repeated `model` or text after the closing brace refuses the whole body.
  const Case cases[] = {
      {R"({"conf": null, "model": "m", "image": "aQ=="})", true},
      {R"({"model": "m", "image": "aQ==", "x": {"y": [1, 2]}})", true},
      {R"(["m", "aQ=="])", true},
      {R"(["m", "aQ==", 0.5])", true},
      {R"(["m"])", false},
      {R"(["m", "aQ==", 0.5, 1])", false},
      {R"({"model": "m", "model": "n", "image": "aQ=="})", false},
      {R"({"model": "m", "image": "aQ==", "conf": "0.5"})", false},
      {R"({"model": "m", "image": "aQ=="} x)", false},
      {R"({"image": "aQ=="})", false},
      {"\"m\"", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(json::read_body<Asked>(c.body, kAsked).has_value(), c.reads);
  }
  auto asked = json::read_body<Asked>(R"({"model": "m", "image": "aQ==", "conf": 0.5})", kAsked);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->conf, 0.5);
  // The body is dereferenced unchecked; the table has already shown that this text reads.
  EXPECT_FALSE(json::read_body<Asked>(R"(["m", "aQ=="])", kAsked)->conf);

  auto serve =
      json::read_body<Serve>(R"({"name": " a ", "model": "ready:yolo11n", "conf": null})", kServe);
  ASSERT_TRUE(serve);
  // Reading does not trim, so whoever uses the name gets its spaces as sent.
  EXPECT_EQ(serve->name, " a ");
  EXPECT_FALSE(serve->conf);
  EXPECT_FALSE(json::read_body<Serve>(R"({"name": "a"})", kServe));
  EXPECT_FALSE(json::read_body<Serve>(R"({"name": 1, "model": "m"})", kServe));
}

TEST(VisionRules, TheConfidenceOfAPicture) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<double> asked;
    Json entry;
    double conf;
  };
  // An asked value counts only from 0.01 to 0.99; otherwise the entry's own `conf` decides, so 1.0
  // against 0.4 gives 0.4. The entry's number is taken without a range check, as the 2 shows, and
  // 0.25 stands in when it is no number or the entry is no object.
  const Case cases[] = {
      {0.5, Json{{"conf", 0.4}}, 0.5},        {0.01, Json{{"conf", 0.4}}, 0.01},
      {0.99, Json{{"conf", 0.4}}, 0.99},      {1.0, Json{{"conf", 0.4}}, 0.4},
      {0.005, Json{{"conf", 0.4}}, 0.4},      {inf, Json{{"conf", 0.4}}, 0.4},
      {std::nullopt, Json{{"conf", 2}}, 2.0}, {std::nullopt, Json{{"conf", "0.4"}}, 0.25},
      {std::nullopt, Json::object(), 0.25},   {std::nullopt, Json::array(), 0.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.dump());
    EXPECT_EQ(detection_conf(c.asked, c.entry), c.conf);
  }
  // What a served entry keeps.
  for (double kept : {0.01, 0.5, 0.99}) EXPECT_EQ(usable_conf(kept), kept);
  // The check that `detection_conf` leaves out for an entry's number: 0.995 is already too high,
  // and NaN is refused too.
  for (double refused : {0.0, 1.0, 0.995, -0.5, std::nan("")}) EXPECT_FALSE(usable_conf(refused));
}

TEST(VisionRules, ReadyNamesAreExact) {
  EXPECT_TRUE(is_ready_model("yolo11n"));
  EXPECT_TRUE(is_ready_model("rf-detr-seg-medium"));
  // Neither case, spaces nor percent escapes are evened out: `%31` is the digit 1, so the last
  // name would match if it were decoded.
  for (const char* other : {"YOLO11N", "yolo12n", "", "yolo11n ", "yolo%31%31n"})
    EXPECT_FALSE(is_ready_model(other)) << other;
}

TEST(VisionRules, TheServedListByName) {
  auto list = parse_served_list(
      R"([{"name": "a", "spec": "1"}, 7, {"name": 3}, {"name": "b"}, {"name": "a", "spec": "2"}])");
  // Entries that are no objects or have no usable name are kept, so positions in the list match
  // the text.
  ASSERT_EQ(list.size(), 5u);
  // Of two entries with the same name the first is found.
  EXPECT_EQ((*find_served(list, "a"))["spec"], "1");
  EXPECT_EQ(find_served(list, "A"), nullptr);

  // The empty name is in the set on purpose, to reach the entry whose name is the number 3.
  mark_loaded(list, {"a", ""});
  EXPECT_EQ(list[0]["loaded"], true);
  EXPECT_EQ(list[1], 7);               // no object, nothing to mark
  EXPECT_EQ(list[2]["loaded"], true);  // a name that is no string is the empty name
  EXPECT_EQ(list[3]["loaded"], false);

  // Removes both entries named `a`, which takes the list from 5 to 3 and leaves nothing for the
  // second call.
  EXPECT_TRUE(remove_by_name(list, "a"));
  EXPECT_FALSE(remove_by_name(list, "a"));
  EXPECT_EQ(list.size(), 3u);

  // Valid JSON that is no array counts as broken as well.
  for (const char* broken : {"", "not json", "{}", "[1,", "\"a\""})
    EXPECT_TRUE(parse_served_list(broken).empty()) << broken;
}

TEST(VisionRules, TheServedFileIsChangedWhole) {
  test_support::TempFolder tmp;
  ServedFile file(tmp.path);
  // A file that does not exist yet reads as an empty list.
  EXPECT_TRUE(file.read().empty());
  test_support::write_all(tmp / "vision" / "served.json", "[not json");
  EXPECT_TRUE(file.read().empty());
  // The callback's `true` asks for the list to be written. The unreadable text still on disk
  // counts as an empty list, so the new entry ends up alone in the file.
  ASSERT_TRUE(file.change([](std::vector<Json>& list) {
    list.push_back(Json{{"name", "a"}});
    return true;
  }));
  EXPECT_EQ(test_support::read_all(tmp / "vision" / "served.json"), R"([{"name":"a"}])");
  // A change that changes nothing leaves the file as it is.
  std::filesystem::remove(tmp / "vision" / "served.json");
  // With the file removed first, any write would show, because it would bring the file back.
  ASSERT_TRUE(file.change([](std::vector<Json>&) { return false; }));
  EXPECT_FALSE(std::filesystem::exists(tmp / "vision" / "served.json"));
  // A folder where the file goes: the system's text, nothing lost.
  std::filesystem::create_directories(tmp / "vision" / "served.json");
  // Returning true matters here: a change reported as none would succeed without trying to write.
  EXPECT_FALSE(file.change([](std::vector<Json>&) { return true; }));
}

TEST(VisionRules, TheReplyOfADetection) {
  const Json answer = Json::parse(R"({"task": "segment", "width": 640, "height": 480, "ms": 12,
      "boxes": [{"name": "cat", "conf": 0.9, "x1": 1, "y1": 2, "x2": 3, "y2": 4,
                 "outline": [[1, 2]]},
                {"name": "dog", "outline": null}, {"outline": 5}, 7],
      "classes": ["cat"], "extra": true})");
  const Json reply = detection_reply("m%20", answer);
  // The name is passed on as given, with its percent sign neither decoded nor escaped.
  EXPECT_EQ(reply["model"], "m%20");
  EXPECT_EQ(reply["task"], "segment");
  EXPECT_EQ(reply["classes"], Json::array({"cat"}));
  EXPECT_FALSE(reply.contains("extra"));
  // Every box yields an object, even the bare number 7, so the count stays that of the answer.
  ASSERT_EQ(reply["objects"].size(), 4u);
  // `name` becomes `class`, `conf` becomes `confidence`, and the four corners move into `box`.
  EXPECT_EQ(reply["objects"][0], Json::parse(R"({"class": "cat", "confidence": 0.9,
                "box": {"x1": 1, "y1": 2, "x2": 3, "y2": 4}, "outline": [[1, 2]]})"));
  // An outline that is null or no list is left out, not passed on as null.
  EXPECT_FALSE(reply["objects"][1].contains("outline"));
  EXPECT_FALSE(reply["objects"][2].contains("outline"));
  EXPECT_EQ(reply["objects"][3]["class"], nullptr);

  // An answer that is no object still gives a full reply, with an empty list of objects and a null
  // task.
  const Json bare = detection_reply("m", Json::array({1}));
  EXPECT_EQ(bare["objects"], Json::array());
  EXPECT_EQ(bare["task"], nullptr);
}

}  // namespace
}  // namespace tavrin::service::page::vision
