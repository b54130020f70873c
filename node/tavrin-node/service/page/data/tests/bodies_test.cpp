// The data routes' bodies: which texts read as a record and which give none.
#include <gtest/gtest.h>

#include "tavrin/common/json_body.hpp"
#include "tavrin/service/page/data/bodies.hpp"

namespace tavrin::service::page::data {
namespace {

// Feeds JSON texts to json::read_body with kLabels, kCreate and kSaid, checks which ones give a
// record, then looks at the fields of a few that do. Both tests walk a table, so a new accepted or
// refused form is one more row, and SCOPED_TRACE names the failing text. A record can come as an
// object or as an array whose values stand in field order. A repeated key refuses the body, while
// a key that Labels does not know is passed over.
TEST(DataBodies, LabelsReadAsStrictRecords) {
  struct Case {
    const char* body;
    bool reads;
  };
  // The class must be written as a plain whole number of 32 unsigned bits: 4294967295 reads, while
  // 4294967296, -1, 2.5 and even 2e0 do not. Coordinates may be whole or fractional, but 1e400 is
  // beyond a double. In the row with three opening brackets the outermost array is the record, the
  // next its boxes and the innermost one box.
  const Case cases[] = {
      {R"({"boxes": []})", true},
      {R"({"boxes": [{"cls": 3, "x": 0.5, "y": 0.25, "w": 1, "h": 0.125}], "classes": null})",
       true},
      {R"({"boxes": [[4294967295, 0, 0, 1, 1]], "classes": ["cat"]})", true},
      {R"([[[1, 0.5, 0.5, 0.5, 0.5]]])", true},
      {R"({"x": {"deep": [[[]]]}, "boxes": []})", true},
      {R"({"boxes": [{"cls": 2.5, "x": 0, "y": 0, "w": 1, "h": 1}]})", false},
      {R"({"boxes": [{"cls": -1, "x": 0, "y": 0, "w": 1, "h": 1}]})", false},
      {R"({"boxes": [{"cls": 2e0, "x": 0, "y": 0, "w": 1, "h": 1}]})", false},
      {R"({"boxes": [{"cls": 4294967296, "x": 0, "y": 0, "w": 1, "h": 1}]})", false},
      {R"({"boxes": [{"cls": 1, "x": 0, "y": 0, "w": 1}]})", false},  // a key of a box missing
      {R"({"boxes": [[1, 0.5, 0.5, 0.5]]})", false},                  // a short array
      {R"({"boxes": [[1, 0.5, 0.5, 0.5, 0.5, 1]]})", false},          // a long one
      {R"({"boxes": [{"cls": 1, "x": 1e400, "y": 0, "w": 1, "h": 1}]})", false},
      {R"({"boxes": [], "boxes": []})", false},
      {R"({"boxes": null})", false},
      {R"({"boxes": [], "classes": [1]})", false},
      {R"({"classes": []})", false},
      {R"({"boxes": []} x)", false},
      {"\xEF\xBB\xBF{\"boxes\": []}", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(json::read_body<Labels>(c.body, kLabels).has_value(), c.reads);
  }
  // The box comes as an array here, so the checks pin its order: 7, the first value, is cls and
  // 0.125, the fifth, is h.
  const auto labels = json::read_body<Labels>(
      R"({"boxes": [[7, 0.5, 0.25, 1, 0.125]], "classes": ["a"]})", kLabels);
  ASSERT_TRUE(labels);
  ASSERT_EQ(labels->boxes.size(), 1u);
  EXPECT_EQ(labels->boxes[0].cls, 7u);
  EXPECT_EQ(labels->boxes[0].h, 0.125);
  EXPECT_EQ(labels->classes, std::vector<std::string>{"a"});
  EXPECT_FALSE(json::read_body<Labels>(R"({"boxes": [], "classes": null})", kLabels)->classes);
}

TEST(DataBodies, CreateAndSaid) {
  struct Case {
    const char* body;
    bool create;  // reads as a Create
    bool said;    // reads as a Said
  };
  // The array form takes name, folder, kind, project, keep in that order, and the last two may be
  // left off: three or five values read, two or six do not. A null is accepted for keep but not
  // for project, which has to be absent instead.
  const Case cases[] = {
      {R"({"name": "n", "folder": "/f", "kind": "own"})", true, false},
      {R"({"name": "n", "folder": "/f", "kind": "own", "project": "p", "keep": null})", true,
       false},
      {R"(["n", "/f", "own"])", true, false},
      {R"(["n", "/f", "own", "p", "list"])", true, false},
      {R"(["n", "/f", "own", "p", "list", 1])", false, false},
      {R"(["n", "/f"])", false, false},
      {R"({"name": "n", "folder": "/f", "kind": "own", "project": null})", false, false},
      {R"({"name": "n", "name": "n", "folder": "/f", "kind": "own"})", false, false},
      {R"({"name": "n", "folder": "/f"})", false, false},
      {R"({"text": "t"})", false, true},
      {R"(["t"])", false, true},
      {R"({"text": "t", "text": "t"})", false, false},
      {R"({"text": null})", false, false},
      {R"({"text": 5})", false, false},
      {R"("t")", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(json::read_body<Create>(c.body, kCreate).has_value(), c.create);
    EXPECT_EQ(json::read_body<Said>(c.body, kSaid).has_value(), c.said);
  }
  const auto create = json::read_body<Create>(R"(["n", "/f", "own", "p", "list"])", kCreate);
  EXPECT_EQ(create->keep, "list");
  EXPECT_EQ(create->project, "p");
  // A null keep reads the same as an absent one: the record is there and the field is empty.
  EXPECT_FALSE(json::read_body<Create>(
                   R"({"name": "n", "folder": "/f", "kind": "own", "keep": null})", kCreate)
                   ->keep);
}

}  // namespace
}  // namespace tavrin::service::page::data
