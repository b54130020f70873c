// The knowledge sets' folders with the stand-in worker package as the worker, run as real child
// processes: a set made and built from a folder of documents and searched, the search's answers
// read, a build that a stopped node cut off settled when it is read, and the wrong answers kept
// to their limit when many are posted at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/service/page/jobs/job_files.hpp"
#include "tavrin/service/page/jobs/route_helpers.hpp"
#include "tavrin/service/page/knowledge/sets.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::page::knowledge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

struct KnowledgeSets : ::testing::Test {
  // Declared first because the paths below are made from it, and so destroyed last.
  test_support::TempFolder tmp;
  fs::path data = tmp / "data";
  fs::path docs = tmp / "docs";
  std::shared_ptr<Builds> builds = std::make_shared<Builds>();

  void SetUp() override {
    fs::create_directories(data);
    fs::create_directories(docs / "more");
    // Two paragraphs here and one in hills.md make the three passages the first test expects. The
    // pdf repeats the searched word, so it would show up in the hits if it were read.
    std::ofstream(docs / "rivers.txt") << "The river Wend runs north.\n\nIts banks hold willows.\n";
    std::ofstream(docs / "more" / "hills.md") << "Hills stand over the river.\n";
    std::ofstream(docs / "skipped.pdf") << "river river river";
    ::setenv("TAVRIN_TRAIN",
             (fs::path(TAVRIN_SOURCE_DIR) / "tests" / "standins" / "worker").c_str(), 1);
    ::setenv("TAVRIN_PYTHON", "/usr/bin/python3", 1);
    ::setenv("XDG_DATA_HOME", (tmp / "share").c_str(), 1);
    ::setenv("TAVRIN_WORKER_SCENARIO", (tmp / "scenario.json").c_str(), 1);
    scenario(Json::object());
  }
  // The environment belongs to the whole process, so it would otherwise carry this test's paths
  // into the next one.
  void TearDown() override {
    for (const char* name :
         {"TAVRIN_TRAIN", "TAVRIN_PYTHON", "XDG_DATA_HOME", "TAVRIN_WORKER_SCENARIO"})
      ::unsetenv(name);
  }
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // a worker can open it.
  void scenario(const Json& by_module) { std::ofstream(tmp / "scenario.json") << by_module.dump(); }

  // Waits until the build's reader has let the set go.
  void wait_built(const std::string& id) {
    // Ends at the first of two things, the id leaving or a minute passing; the check after the
    // loop tells them apart.
    for (auto until = std::chrono::steady_clock::now() + 60s;
         builds->contains(id) && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(builds->contains(id));
  }
  fs::path set(const std::string& id) { return knowledge_folder(data) / id; }
};

TEST_F(KnowledgeSets, ASetIsBuiltFromItsDocumentsAndSearched) {
  auto made = create_set(data, builds, {"  Rivers\tand hills  ", docs.string()});
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(made->starts_with("kn-"));
  wait_built(*made);
  const Json meta = jobs::read_meta_json(set(*made));
  EXPECT_EQ(meta["state"], "ready") << meta.dump();
  // The outer spaces are trimmed and the tab is dropped, not turned into a space.
  EXPECT_EQ(meta["name"], "Riversand hills");
  EXPECT_EQ(meta["folder"], docs.string());
  EXPECT_EQ(meta["done"], 2);
  EXPECT_EQ(meta["of"], 2);
  EXPECT_EQ(meta["summary"]["passages"], 3);

  // The first hit shares "banks" and "willows" with the question, the other two only "river",
  // which matches in spite of its capitals. The page is the paragraph's place in its file.
  const Searched found = search_set(data, *made, "Which RIVER banks have willows?", 6);
  ASSERT_EQ(found.end, SearchEnd::Found) << found.message;
  EXPECT_EQ(found.hits,
            Json::parse(R"([{"file": "rivers.txt", "page": 2, "text": "Its banks hold willows."},
                            {"file": "rivers.txt", "page": 1, "text": "The river Wend runs north."},
                            {"file": "more/hills.md", "page": 1, "text": "Hills stand over the river."}])"));
  EXPECT_EQ(search_set(data, *made, "river", 0).hits.size(), 1u) << "k 0 asks for one hit";
  auto node = search_for_node(data, *made, "river willows");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->size(), 3u);

  // The list shows it with its record, the newest set first.
  auto second = create_set(data, builds, {"second", docs.string()});
  ASSERT_TRUE(second);
  wait_built(*second);
  const Json listed = list_sets(data, *builds);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], *second);
  EXPECT_EQ(listed[1]["id"], *made);
  EXPECT_EQ(listed[1]["meta"], meta);
  // Ids of one process end in the process's counter, one more for every set.
  const auto counter = [](const std::string& id) {
    return std::stoull(id.substr(id.rfind('-') + 1));
  };
  // Only the difference is compared, since sets made earlier in the same process have already
  // moved the counter.
  EXPECT_EQ(counter(*second), counter(*made) + 1);
}

TEST_F(KnowledgeSets, RefusalsOfANewSet) {
  std::ofstream(tmp / "a-file") << "x";
  // The blank name holds only spaces and control characters, among them U+0085 in its two UTF-8
  // bytes, so nothing is left of it.
  const struct {
    const char* name;
    Create asked;
    unsigned status;
    std::string message;
  } cases[] = {
      {"a blank name", {" \t\x01\x7f \xC2\x85 ", docs.string()}, 400, "name the knowledge set"},
      {"a file", {"n", (tmp / "a-file").string()}, 400, std::string(kNoFolder)},
      {"no folder", {"n", (tmp / "nowhere").string()}, 400, std::string(kNoFolder)},
      {"an empty folder name", {"n", ""}, 400, std::string(kNoFolder)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = create_set(data, builds, c.asked);
    ASSERT_FALSE(made);
    EXPECT_EQ(jobs::refusal_status(made.error().kind), c.status);
    EXPECT_EQ(made.error().message, c.message);
  }
  // These refusals come before anything is written, which also lets the list below hold just the
  // set whose worker failed.
  EXPECT_FALSE(fs::exists(knowledge_folder(data)));

  // A worker that cannot start leaves its set, failed with the start's words.
  ::setenv("TAVRIN_PYTHON", (tmp / "no-python").c_str(), 1);
  auto unstarted = create_set(data, builds, {"n", docs.string()});
  ASSERT_FALSE(unstarted);
  EXPECT_EQ(jobs::refusal_status(unstarted.error().kind), 500u);
  EXPECT_TRUE(unstarted.error().message.starts_with("the worker did not start: "))
      << unstarted.error().message;
  const Json listed = list_sets(data, *builds);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["meta"]["state"], "failed");
  EXPECT_EQ(listed[0]["meta"]["why"], unstarted.error().message);

  ::unsetenv("TAVRIN_TRAIN");
  ::setenv("TAVRIN_TRAIN", (tmp / "no-package").c_str(), 1);
  // TAVRIN_PYTHON still names a missing program, yet the answer is 503 and not 500: a missing
  // package is noticed before a start is tried.
  auto none = create_set(data, builds, {"n", docs.string()});
  ASSERT_FALSE(none);
  EXPECT_EQ(jobs::refusal_status(none.error().kind), 503u);
}

TEST_F(KnowledgeSets, TheNamesAsASetKeepsThem) {
  // The first tab is trimmed and the inner one dropped, leaving 99 characters, of which 80 are
  // kept. Cutting before the drop would leave only 39 of the "b"s.
  std::string long_name = "\t" + std::string(40, 'a') + "\t" + std::string(59, 'b');
  EXPECT_EQ(clean_set_name(long_name), std::string(40, 'a') + std::string(40, 'b'));
  std::string accents;
  for (int i = 0; i < 90; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(clean_set_name(accents).size(), 160u) << "80 characters, not bytes";
  // The control character shields the space behind it from the trim, and goes only afterwards; the
  // space at the end is trimmed.
  EXPECT_EQ(clean_set_name("\x01 a "), " a") << "trimmed before its control characters go";
}

TEST_F(KnowledgeSets, TheListSettlesABuildThatAStoppedNodeCutOff) {
  const fs::path k = knowledge_folder(data);
  for (const char* id : {"kn-1-000000001-0", "kn-2-000000001-1", "kn-3-000000001-2"})
    fs::create_directories(k / id);
  jobs::write_meta_json(k / "kn-1-000000001-0", {{"name", "cut"}, {"state", "reading"}});
  jobs::write_meta_json(k / "kn-2-000000001-1", {{"name", "going"}, {"state", "reading"}});
  jobs::write_meta_json(k / "kn-3-000000001-2", {{"name", "done"}, {"state", "ready"}});
  // A plain file whose name has an id's form is listed, with no record; the folder after it has a
  // dot in its name and is left out, so four of the five entries show.
  std::ofstream(k / "kn-4-file") << "x";
  fs::create_directories(k / "kn-5.old");
  // Of the two sets still "reading", only this one has a live build, so only the other may be
  // settled as cut off.
  builds->insert("kn-2-000000001-1");

  const Json listed = list_sets(data, *builds);
  ASSERT_EQ(listed.size(), 4u) << listed.dump();
  EXPECT_EQ(listed[0], Json({{"id", "kn-4-file"}, {"meta", nullptr}}));
  EXPECT_EQ(listed[1]["meta"], Json({{"name", "done"}, {"state", "ready"}}));
  EXPECT_EQ(listed[2]["meta"], Json({{"name", "going"}, {"state", "reading"}}));
  const Json cut = {{"name", "cut"}, {"state", "failed"}, {"why", kCutOff}};
  EXPECT_EQ(listed[3]["meta"], cut);
  EXPECT_EQ(jobs::read_meta_json(k / "kn-1-000000001-0"), cut) << "written back";
}

TEST_F(KnowledgeSets, HowTheSearchAnswerIsReadAndItsLimit) {
  const fs::path k = knowledge_folder(data);
  // A set can be searched only once it has an index folder; kn-2 is left without one and so counts
  // as not here.
  fs::create_directories(k / "kn-1" / "index");
  fs::create_directories(k / "kn-2");
  const struct {
    const char* name;
    Json steps;
    SearchEnd end;
    Json hits;
    std::string message;
  } cases[] = {
      {"found without hits", {{{"line", {{"event", "found"}}}}}, SearchEnd::Found, nullptr, ""},
      {"a log line first",
       {{{"raw", "loading\n"}}, {{"line", {{"event", "found"}, {"hits", Json::array()}}}}},
       SearchEnd::NotAnswered,
       nullptr,
       "the search did not answer"},
      {"its own failure",
       {{{"line", {{"event", "failed"}, {"text", "the index is old"}}}}},
       SearchEnd::Refused,
       nullptr,
       "the index is old"},
      {"an empty text",
       {{{"line", {{"event", "x"}, {"text", ""}}}}},
       SearchEnd::Refused,
       nullptr,
       ""},
      {"no text",
       {{{"line", {{"event", "x"}}}}},
       SearchEnd::Refused,
       nullptr,
       "the search did not answer"},
      {"hits of any shape",
       {{{"line", {{"event", "found"}, {"hits", {{"a", 1}}}}}}},
       SearchEnd::Found,
       {{"a", 1}},
       ""},
  };
  // The whole output must be one JSON value, so a log line before it spoils the answer. Any event
  // but "found" is a refusal in the worker's own text, even an empty one, and the general message
  // stands in only where the text is missing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario({{"knowledge", c.steps}});
    const Searched s = search_set(data, "kn-1", "q", 6);
    EXPECT_EQ(s.end, c.end);
    EXPECT_EQ(s.hits, c.hits);
    EXPECT_EQ(s.message, c.message);
  }
  scenario({{"knowledge", {{{"line", {{"event", "found"}, {"hits", {{"x", 1}}}}}}}}});
  EXPECT_EQ(search_for_node(data, "kn-1", "q"), std::vector<Json>{}) << "hits not a list: none";

  // One set has no index, one does not exist, and two names lack an id's form. The node's search
  // gives no value for these, unlike the empty list it gives when a set is there but its worker
  // brought nothing usable.
  for (const char* id : {"kn-2", "kn-9", "../kn-1", "kn_1"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(search_set(data, id, "q", 6).end, SearchEnd::NotHere);
    EXPECT_FALSE(search_for_node(data, id, "q"));
  }

  // The node's own search gives up on a worker that hangs, with no hits.
  scenario({{"knowledge", {{{"hang", true}}}}});
  const auto since = std::chrono::steady_clock::now();
  EXPECT_EQ(search_for_node(data, "kn-1", "q", 300ms), std::vector<Json>{});
  // Far above the 300ms limit, so a slow machine passes while a search that waits on the worker
  // does not.
  EXPECT_LT(std::chrono::steady_clock::now() - since, 30s);
}

TEST_F(KnowledgeSets, WrongAnswersAreCutCountedAndKeptToAThousand) {
  const fs::path s = knowledge_folder(data) / "kn-1";
  fs::create_directories(s);
  std::string accents;
  for (int i = 0; i < 4100; ++i) accents += "\xC3\xA9";
  std::vector<std::string> sources(12, std::string(310, 's'));
  // The question is 4100 two-byte characters, cut to 4000, which is 8000 bytes. Twelve sources
  // become ten, each cut from 310 to 300, and the 7 comes back as "when".
  auto first = add_wrong_answer(s, {"  " + accents + "  ", "\n no \n", sources}, 7);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, 1u);
  const Json listed = list_wrong_answers(s);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["question"].get<std::string>().size(), 8000u) << "4000 characters";
  EXPECT_EQ(listed[0]["answer"], "no");
  EXPECT_EQ(listed[0]["sources"].size(), 10u);
  EXPECT_EQ(listed[0]["sources"][0].get<std::string>().size(), 300u);
  EXPECT_EQ(listed[0]["when"], 7);

  // A broken line and a blank one still count; the list passes over what does not read.
  {
    std::ofstream f(s / "wrong.jsonl", std::ios::app);
    f << "{broken\n\n";
    // Adds 987 lines, 3 through 989; with the first answer, the broken line and the blank one that
    // makes 990.
    for (int i = 3; i < 990; ++i) f << Json({{"question", std::to_string(i)}}).dump() << "\n";
  }
  // Twenty posted at once onto 990 lines: ten are kept, and the rest are told the list is full.
  std::vector<std::thread> posts;
  // Counted from twenty threads at once, hence atomic. An answer refused for another reason adds
  // to neither, so the two sums would show it.
  std::atomic<int> kept = 0, full = 0;
  for (int i = 0; i < 20; ++i)
    posts.emplace_back([&, i] {
      auto added = add_wrong_answer(s, {"q" + std::to_string(i), "a", {}}, 9);
      if (added)
        ++kept;
      else if (jobs::refusal_status(added.error().kind) == 409 &&
               added.error().message == kThousandKept)
        ++full;
    });
  for (auto& t : posts) t.join();
  // Holds only if counting the lines and adding one is a single turn; otherwise two posts could
  // both see 999 and both be kept.
  EXPECT_EQ(kept, 10);
  EXPECT_EQ(full, 10);
  const Json all = list_wrong_answers(s);
  EXPECT_EQ(all.size(), 998u) << "the broken and the blank line are not listed";
  EXPECT_EQ(all.back()["question"], listed[0]["question"]) << "the oldest last";
  // The ten posted answers fill places 0 to 9 in whatever order the threads ran, so the newest
  // line written before them is at 10.
  EXPECT_EQ(all[10]["question"], "989");
  auto more = add_wrong_answer(s, {"q", "a", {}}, 9);
  ASSERT_FALSE(more);
  EXPECT_EQ(jobs::refusal_status(more.error().kind), 409u);
}

TEST_F(KnowledgeSets, TheThousandthIsKeptWhenTheLastLineHasNoEnd) {
  const fs::path s = knowledge_folder(data) / "kn-1";
  fs::create_directories(s);
  {
    std::ofstream f(s / "wrong.jsonl");
    // 998 ended lines and one without its end make 999, leaving room for exactly one more.
    // Counting line ends alone would give 998 and let a further answer in.
    for (int i = 0; i < 998; ++i) f << "{}\n";
    f << "{}";  // a last line without its end counts too
  }
  auto added = add_wrong_answer(s, {"q", "a", {}}, 1);
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 1000u);
  EXPECT_FALSE(add_wrong_answer(s, {"q", "a", {}}, 1));
  // The new line begins a line of its own: every line still reads.
  const Json all = list_wrong_answers(s);
  // Written straight after the unended "{}", the new answer would share its line and neither would
  // read.
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all[0]["question"], "q");
}

}  // namespace
}  // namespace tavrin::service::page::knowledge
