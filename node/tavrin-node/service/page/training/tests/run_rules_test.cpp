// The small readers of the run routes' requests: sample names, the try's extension, its conf and
// its checkpoint, hub model names, the licence query and the licence read from a model's record.
#include <gtest/gtest.h>

#include <fstream>

#include "tavrin/service/page/training/license_route.hpp"
#include "tavrin/service/page/training/run_routes.hpp"
#include "tavrin/service/page/training/version_routes.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::page::training {
namespace {
namespace fs = std::filesystem;

// The expected values fix these rules: the first "name=" piece decides, the name has the form
// step-….jpg, and "%31" is refused rather than decoded to "1". A query without that piece, an
// empty query and no query at all give nullopt alike.
TEST(RunRules, SampleNames) {
  struct Case {
    std::optional<std::string_view> query;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"name=step-12.jpg", "step-12.jpg"}, {"x=1&name=step-1.jpg&name=step-2.jpg", "step-1.jpg"},
      {"name=step-1.png", std::nullopt},   {"name=other-1.jpg", std::nullopt},
      {"name=step-%31.jpg", std::nullopt}, {"name=step-/1.jpg", std::nullopt},
      {"names=step-1.jpg", std::nullopt},  {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sample_name(c.query), c.want) << c.query.value_or("none");
  // 40 characters at most.
  const std::string longest = "name=step-" + std::string(31, '1') + ".jpg";
  // The limit counts the file name without "name=": 5 for "step-", 31 digits and 4 for ".jpg" make
  // 40, so one digit more makes 41 and is refused.
  const std::string longer = "name=step-" + std::string(32, '1') + ".jpg";
  EXPECT_TRUE(sample_name(longest));
  EXPECT_FALSE(sample_name(longer));
}

// The content type is matched whole and by case, so "image/png; charset=x" and "IMAGE/PNG" both
// fall back to "jpg", as does an empty or unlisted type such as audio/mpeg.
TEST(RunRules, WhatATryTakes) {
  struct Type {
    std::string_view content_type, extension;
  };
  for (const auto& t :
       {Type{"audio/wav", "wav"}, Type{"audio/x-wav", "wav"}, Type{"audio/x-flac", "flac"},
        Type{"audio/ogg", "ogg"}, Type{"image/png", "png"}, Type{"image/webp", "webp"},
        Type{"image/bmp", "bmp"}, Type{"image/jpeg", "jpg"}, Type{"audio/mpeg", "jpg"},
        Type{"image/png; charset=x", "jpg"}, Type{"IMAGE/PNG", "jpg"}, Type{"", "jpg"}})
    EXPECT_EQ(try_extension(t.content_type), t.extension) << t.content_type;

  struct Conf {
    std::optional<std::string_view> query;
    double conf;
  };
  // The doubles are compared exactly, which holds because the query's text must read as the same
  // double as the literal. The value 0 is accepted, while 1, a negative, nan or unreadable text
  // gives 0.05, and the first "conf=" wins.
  for (const auto& c : {Conf{"conf=0.3", 0.3}, Conf{"conf=1", 0.05}, Conf{"conf=0", 0},
                        Conf{"a=1&conf=0.2", 0.2}, Conf{"conf=0.3&conf=0.4", 0.3},
                        Conf{"conf=", 0.05}, Conf{"conf=abc", 0.05}, Conf{"conf=-0.1", 0.05},
                        Conf{"conf=nan", 0.05}, Conf{"conf=+0.5", 0.5}, Conf{std::nullopt, 0.05}})
    EXPECT_EQ(try_conf(c.query), c.conf) << c.query.value_or("none");

  test_support::TempFolder dir;
  const fs::path last = dir.path / "last.pt";
  // The unnamed stream closes at the end of its statement, so the file is complete on disk before
  // the next call looks at it.
  std::ofstream(last) << "w";
  EXPECT_EQ(vision_checkpoint(last.string()), last.string());
  fs::create_directory(dir.path / "best.pt");
  EXPECT_EQ(vision_checkpoint(last.string()), last.string());  // a folder is no checkpoint
  // The folder has to go first, since a file of the same name could not be opened while it stands.
  // After that best.pt is a regular file and is preferred to the last.pt beside it.
  fs::remove(dir.path / "best.pt");
  std::ofstream(dir.path / "best.pt") << "w";
  EXPECT_EQ(vision_checkpoint(last.string()), (dir.path / "best.pt").string());
  // For std::filesystem "a/.pt", "a/last" and "a/.." have no extension at all, and "a/last.PT"
  // differs from an accepted name by case only.
  for (const char* refused : {"a/last.PT", "a/last.onnx", "a/.pt", "a/last", "a/.."})
    EXPECT_FALSE(vision_checkpoint(refused)) << refused;
}

TEST(RunRules, HubModelNamesAndTheLicenceQuery) {
  EXPECT_TRUE(is_hub_model_name("owner/model-1.5"));
  EXPECT_TRUE(is_hub_model_name(std::string(96, 'a') + "/" + std::string(96, 'b')));
  for (const std::string& bad :
       std::vector<std::string>{"owner/.model", ".owner/model", "owner/", "/model", "a/b/c",
                                "owner model", "owner/" + std::string(97, 'm'), "owner/mödel", ""})
    EXPECT_FALSE(is_hub_model_name(bad)) << bad;
  EXPECT_EQ(model_param("model=acme%2Fbase"), "acme/base");
  EXPECT_EQ(model_param("x=1&model=a/b&model=c/d"), "a/b");
  EXPECT_EQ(model_param("modelx=a/b"), "");
  // A plus reads as a space, and the cut-off escape "%2" stays as it was written instead of
  // failing the query.
  EXPECT_EQ(model_param("model=a+b%2"), "a b%2");
  EXPECT_EQ(model_param(std::nullopt), "");
}

// An empty "license:" tag does not count, so the second record takes "other" from cardData, and a
// cardData licence that is not a string leaves the tag's "mit" standing. Gated is true for the
// text "auto" as well as for true, and a record that is not an object still gives a full answer
// with an empty licence.
TEST(RunRules, TheLicenceFromAModelsRecord) {
  using Json = nlohmann::json;
  struct Case {
    const char* record;
    std::string license;
    Json name;
    bool gated;
  };
  const Case cases[] = {
      {R"({"tags": ["x", "license:apache-2.0", "license:mit"]})", "apache-2.0", nullptr, false},
      {R"({"tags": ["license:"], "cardData": {"license": "other", "license_name": "l"}})", "other",
       "l", false},
      {R"({"tags": ["license:mit"], "cardData": {"license": 5}})", "mit", nullptr, false},
      {R"({"gated": "auto"})", "", nullptr, true},
      {R"({"gated": true})", "", nullptr, true},
      {R"({"gated": false})", "", nullptr, false},
      {R"([])", "", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    const auto answer = license_answer("a/b", Json::parse(c.record));
    EXPECT_EQ(answer["model"], "a/b");
    EXPECT_EQ(answer["license"], c.license);
    EXPECT_EQ(answer["license_name"], c.name);
    EXPECT_EQ(answer["license_link"], nullptr);
    EXPECT_EQ(answer["gated"], c.gated);
  }
}

}  // namespace
}  // namespace tavrin::service::page::training
