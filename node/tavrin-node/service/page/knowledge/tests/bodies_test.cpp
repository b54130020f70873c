// The knowledge routes' bodies: which texts read as a record and which give none.
#include <gtest/gtest.h>

#include "tavrin/common/json_body.hpp"
#include "tavrin/service/page/knowledge/bodies.hpp"

namespace tavrin::service::page::knowledge {
namespace {

// Holds each text against both readers, Create and Wrong, so a row also shows that a body for one
// route is not taken for the other. An object is read by its field names and a list by position,
// which is why ["n", "/d"] reads as both: two strings fill Create, and Wrong's third place, the
// sources, may be left out.
TEST(KnowledgeBodies, WhatReadsAndWhatDoesNot) {
  struct Case {
    std::string body;
    bool create;  // reads as a Create
    bool wrong;   // reads as a Wrong
  };
  // An unknown field is passed over whatever it holds, here a thousand lists inside one another.
  std::string deep = R"({"name": "n", "folder": "f", "x": )";
  deep += std::string(1000, '[') + std::string(1000, ']') + "}";
  const Case cases[] = {
      {R"({"name": "n", "folder": "/d"})", true, false},
      {R"({"folder": "/d", "name": "n", "other": {"x": [1]}})", true, false},
      {R"(["n", "/d"])", true, true},
      {R"(["n"])", false, false},
      {R"(["n", "/d", "x"])", false, false},
      {R"({"name": "n"})", false, false},
      {R"({"name": "n", "name": "m", "folder": "/d"})", false, false},
      {R"({"name": 5, "folder": "/d"})", false, false},
      {R"({"name": "n", "folder": "/d"} x)", false, false},
      {"{\"name\": \"n\", \"folder\": \"/d\"}\r\n\t ", true, false},
      {"\xEF\xBB\xBF{\"name\": \"n\", \"folder\": \"/d\"}", false, false},
      {deep, true, false},
      {R"({"question": "q", "answer": "a"})", false, true},
      {R"({"question": "q", "answer": "a", "sources": ["s", "t"]})", false, true},
      {R"(["q", "a", ["s"]])", false, true},
      {R"(["q", "a", ["s"], 1])", false, false},
      {R"({"question": "q", "answer": "a", "sources": null})", false, false},
      {R"({"question": "q", "answer": "a", "sources": [1]})", false, false},
      {R"({"question": "q"})", false, false},
      {R"("q")", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    // The deep body is over 2000 characters long, so the trace shows only its start.
    SCOPED_TRACE(c.body.substr(0, 80));
    EXPECT_EQ(json::read_body<Create>(c.body, kCreate).has_value(), c.create);
    EXPECT_EQ(json::read_body<Wrong>(c.body, kWrong).has_value(), c.wrong);
  }
  // The fields stand in the other order and the sources are absent, which reads as an empty list;
  // a null there is refused above.
  const auto wrong = json::read_body<Wrong>(R"({"answer": "a", "question": "q"})", kWrong);
  ASSERT_TRUE(wrong);
  EXPECT_TRUE(wrong->sources.empty());
  EXPECT_EQ(json::read_body<Wrong>(R"(["q", "a", ["s"]])", kWrong)->sources,
            std::vector<std::string>{"s"});
}

}  // namespace
}  // namespace tavrin::service::page::knowledge
