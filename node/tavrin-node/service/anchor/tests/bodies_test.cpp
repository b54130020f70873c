// The anchor's bodies and model record: how a body reads into its record, and what fails.
#include <gtest/gtest.h>

#include "tavrin/common/json_io.hpp"
#include "tavrin/common/json_testing.hpp"
#include "tavrin/service/anchor/bodies.hpp"
#include "tavrin/test_support/temp_folder.hpp"

#include <fstream>

using namespace tavrin;
using namespace tavrin::service::anchor;

// Checks how JSON bodies become the anchor's records through json::from_json, which text
// json::refusal gives for a body that does not read, and how the model record goes to its file and
// back. The first two tests work on text alone; the last writes and reads "anchor.model" in a
// temporary folder, where every write builds on the state left by the one before.
TEST(AnchorBodies, ObjectsAndArraysReadAlike) {
  EXPECT_EQ(json::from_json<Ask>(R"({"device":"ab"})").value(), (Ask{"ab", ""}));
  EXPECT_EQ(json::from_json<Ask>(R"(["ab"])").value(), (Ask{"ab", ""}));
  // The keys come in another order than the fields and still land in their own; the list that is
  // not given reads as empty.
  EXPECT_EQ(json::from_json<Told>(R"({"standing":"out","device":"d"})").value(),
            (Told{"d", "out", {}}));
  EXPECT_EQ(json::from_json<Told>(R"(["d","out",["r1","r2"]])").value(),
            (Told{"d", "out", {"r1", "r2"}}));

  // One message is an array and the other an object with its keys reversed, so both forms may mix
  // in one list. 4294967295 is the largest 32-bit unsigned value and must come through whole, and
  // a temperature that is not given reads as 0.
  const Question q =
      json::from_json<Question>(
          R"({"messages":[["user","hi"],{"content":"yes","role":"assistant"}],"maxTokens":4294967295})")
          .value();
  EXPECT_EQ(q.messages, (std::vector<Said>{{"user", "hi"}, {"assistant", "yes"}}));
  EXPECT_EQ(q.max_tokens, 4294967295u);
  EXPECT_EQ(q.temperature, 0.0f);
  EXPECT_EQ(json::from_json<Question>(R"({"messages":[],"maxTokens":1,"temperature":7e-1})")
                .value()
                .temperature,
            0.7f);

  // Keys a record does not have are skipped at any depth; white space after the value is fine.
  EXPECT_EQ(json::from_json<Ask>(
                "{\"x\":{\"y\":[[[{\"z\":null}]]]},\"device\":\"d\",\"n\":-1.5e3} \r\n\t")
                .value(),
            (Ask{"d", ""}));

  // A hash given as null reads as no hash.
  EXPECT_EQ(json::from_json<Choice>(R"({"model":"m","hash":null})").value(),
            json::from_json<Choice>(R"({"model":"m"})").value());
}

TEST(AnchorBodies, WhatFailsToRead) {
  struct Case {
    std::string_view body;
    std::string_view starts;
  };
  // Only the start of the refusal is compared, so what follows it may change. An array may leave
  // out its last element, as ["ab"] does above, but not the device: [] is refused at length 0, and
  // a third element counts as trailing characters.
  for (const Case& c : std::vector<Case>{
           {R"({"owner":"o"})", "missing field `device`"},
           {"[]", "invalid length 0, expected struct Ask with 2 elements"},
           {R"(["d","o","x"])", "trailing characters"},
           {R"({"device":"d","device":"e"})", "duplicate field `device`"},
           {R"({"device":5})", "invalid type: integer `5`, expected a string"},
           {R"({"device":"d"} {})", "trailing characters"},
           {"", "EOF while parsing a value"},
           {R"("d")", "invalid type: string \"d\", expected struct Ask"},
       }) {
    SCOPED_TRACE(c.body);
    EXPECT_TRUE(json::refusal<Ask>(c.body).starts_with(c.starts)) << json::refusal<Ask>(c.body);
  }
  // Null does not stand for an absent list here, unlike the hash of a Choice, which may be null.
  EXPECT_TRUE(json::refusal<Told>(R"({"device":"d","standing":"out","revocation":null})")
                  .starts_with("invalid type: null"));
  // Below zero, a fraction, and one more than the largest 32-bit value: none may be wrapped or
  // rounded into a count.
  for (std::string_view max : {"-1", "1.5", "4294967296"}) {
    SCOPED_TRACE(max);
    EXPECT_NE(json::refusal<Question>(std::string(R"({"messages":[],"maxTokens":)") +
                                      std::string(max) + "}"),
              "(read)");
  }
  // A message in array form needs its second element too.
  EXPECT_NE(json::refusal<Question>(R"({"messages":[["user"]],"maxTokens":1})"), "(read)");
}

TEST(AnchorBodies, TheModelRecordKeepsItsFile) {
  test_support::TempFolder dir;
  EXPECT_FALSE(read_anchor_model(dir.path));
  const AnchorModel record{"qwen", "Q8_0", "", "", std::nullopt};
  write_anchor_model(dir.path, record);
  std::ifstream in(dir.path / "anchor.model");
  // The file's raw text is compared, which fixes the order of the keys, the empty strings that are
  // written out and the null for no hash.
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"({"model":"qwen","quant":"Q8_0","repo":"","file":"","hash":null})");
  EXPECT_EQ(read_anchor_model(dir.path), record);

  const AnchorModel fetched{"m", "", "owner/name", "m.gguf", std::string("ab12")};
  write_anchor_model(dir.path, fetched);
  EXPECT_EQ(read_anchor_model(dir.path), fetched);

  // A file that is not such a record is no record.
  std::ofstream(dir.path / "anchor.model") << R"({"quant":"Q8_0"})";
  // The stream above was a temporary, closed at the end of its statement, so the text is in the
  // file by now. It has a quant but no model, and the valid record it replaced must not come back.
  EXPECT_FALSE(read_anchor_model(dir.path));
}
