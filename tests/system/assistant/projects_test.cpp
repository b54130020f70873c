// The projects of a running `serve`: made with their defaults, changed, archived and listed
// newest first, their gates checked, and the cap of 500 kept by creates that come at once.
#include <fmt/format.h>

#include <future>
#include <set>

#include "serve_fixture.hpp"

namespace tavrin::assistant_system {
namespace {

// Drives the project routes over HTTP and compares the answers with the JSON files under the data
// folder, one file to a project. The tests share one serve and its folder, so each begins by
// removing `projects`; leftovers would spoil the counts. `create` posts a body and `rule` builds a
// gate rule in the form the server answers with.
class ProjectsOnServe : public OnServe {
 protected:
  static fs::path folder() { return data() / "projects"; }
  static Answer create(const Json& body) { return post("/projects/v1", body.dump()); }
  // The share is in hundredths of a percent: 10000 is 100 %, and 10001 is refused. It is a Json,
  // so a caller may pass any JSON value.
  static Json rule(const std::string& set, const std::string& kind, Json hundredths) {
    return Json{{"set", set}, {"rule", kind}, {"hundredths", std::move(hundredths)}};
  }
};

TEST_F(ProjectsOnServe, MadeChangedArchivedAndListed) {
  fs::remove_all(folder());
  // The id and the archived flag sent here must not reach the record: the answer carries a "pr-"
  // id and archived false.
  Answer made = create({{"name", "  Reader model "},
                        {"kind", "read"},
                        {"id", "mine"},
                        {"archived", true},
                        {"createdMs", 5}});
  ASSERT_EQ(made.status, 200u) << made.body;
  const Json p = made.json()["project"];
  const std::string id = p["id"];
  EXPECT_TRUE(id.starts_with("pr-")) << id;
  // The creation time can't be known beforehand, so it is copied from the answer; what is checked
  // is that changedMs equals it. Comparing whole objects also fails on an extra key.
  EXPECT_EQ(p, Json({{"id", id},
                     {"name", "Reader model"},
                     {"kind", "read"},
                     {"base", ""},
                     {"aim", ""},
                     {"data", ""},
                     {"knowledge", ""},
                     {"step", "aim"},
                     {"archived", false},
                     {"createdMs", p["createdMs"]},
                     {"changedMs", p["createdMs"]},
                     {"gate", Json::array()}}));
  // The file: indented, its keys in the record's order.
  const std::string file = read_all(folder() / (id + ".json"));
  // Compared as raw text, because parsing into Json sorts the keys and would hide their order.
  // Sorted keys would put "aim" first.
  EXPECT_TRUE(file.starts_with("{\n  \"id\": \"" + id + "\",\n  \"name\": ")) << file;
  EXPECT_EQ(get("/projects/v1/" + id).json()["project"], p);

  // A second project, its step kept; the list puts the newer first.
  Answer second = create({{"name", "Planner"}, {"kind", "language"}, {"step", "plan"}});
  ASSERT_EQ(second.status, 200u) << second.body;
  EXPECT_EQ(second.json()["project"]["step"], "plan");
  Json listed = get("/projects/v1").json()["projects"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["name"], "Planner");

  // A change: the kind never changes, values of another type are passed over, texts are trimmed.
  Answer changed = post("/projects/v1/" + id,
                        R"({"kind": "stt", "name": 5, "aim": " better answers ", "gate": [
                             {"set": "exam-1", "rule": "above", "hundredths": 10000},
                             ["exam-2", "keep", 50]]})");
  ASSERT_EQ(changed.status, 200u) << changed.body;
  const Json c = changed.json()["project"];
  EXPECT_EQ(c["kind"], "read");
  EXPECT_EQ(c["name"], "Reader model");
  EXPECT_EQ(c["aim"], "better answers");
  // A rule may come as an object or as an array of set, rule and hundredths in that order; both
  // come back as objects.
  EXPECT_EQ(c["gate"], Json::array({rule("exam-1", "above", 10000), rule("exam-2", "keep", 50)}));
  // Not strictly greater, since create and change may fall in the same millisecond.
  EXPECT_GE(c["changedMs"].get<std::int64_t>(), p["changedMs"].get<std::int64_t>());
  EXPECT_EQ(post("/projects/v1/" + id, "[]").status, 200u);

  // Archived, and still listed and counted.
  EXPECT_EQ(post("/projects/v1/" + id, R"({"archived": true})").json()["project"]["archived"],
            true);
  listed = get("/projects/v1").json()["projects"];
  ASSERT_EQ(listed.size(), 2u);
  // The project just changed stays second, behind Planner: the order follows creation, not the
  // last change.
  EXPECT_EQ(listed[1]["archived"], true);
  EXPECT_EQ(post("/projects/v1/" + id, R"({"archived": false})").json()["project"]["archived"],
            false);

  // Ids that name no project.
  for (const std::string& bad : {std::string("pr-1-1"), std::string(41, 'a'), std::string("pr_1")})
    EXPECT_EQ(get("/projects/v1/" + bad).error(), "no such project") << bad;
  // Posting to an unknown id is refused too; it does not make a project under that id.
  EXPECT_EQ(post("/projects/v1/pr-1-1", "{}").error(), "no such project");
  EXPECT_EQ(from_elsewhere(http::verb::get, "/projects/v1").status, 403u);
}

TEST_F(ProjectsOnServe, TheRulesOfAProject) {
  fs::remove_all(folder());
  const std::string name_rule = "a project's name is 1 to 80 characters";
  const std::string gate_rule =
      "a gate's rule names a test set, above or keep, and a share up to 100 %";
  Json many = Json::array();
  // 21 rules, one more than a gate may hold. Each is valid by itself, so only their number can be
  // refused.
  for (int i = 0; i < 21; ++i) many.push_back(rule("s", "keep", 1));
  struct Case {
    Json body;
    std::string error;
  };
  // Each body breaks one rule and is otherwise valid, so the error shows which check answered. The
  // lengths are one past their limits: 81, 401 and 2001. The name of spaces is empty once trimmed.
  // A wrongly typed "archived" is refused here, while a change passes over a wrongly typed name.
  const Case cases[] = {
      {{{"name", std::string(81, 'n')}, {"kind", "read"}}, name_rule},
      {{{"name", "a\tb"}, {"kind", "read"}}, name_rule},
      {{{"name", "   "}, {"kind", "read"}}, name_rule},
      {{{"name", "n"}, {"kind", "READ"}}, "no such kind of model"},
      {{{"name", "n"}, {"kind", "read"}, {"step", "done"}}, "no such step"},
      {{{"name", "n"}, {"kind", "read"}, {"base", std::string(401, 'b')}},
       "a path or a name is 400 characters at most"},
      {{{"name", "n"}, {"kind", "read"}, {"aim", std::string(2001, 'a')}},
       "an aim is 2 000 characters at most"},
      {{{"name", "n"}, {"kind", "read"}, {"gate", many}}, "a gate has 20 rules at most"},
      {{{"name", "n"}, {"kind", "read"}, {"gate", {rule("s", "keep", 10001)}}}, gate_rule},
      {{{"name", "n"}, {"kind", "read"}, {"gate", {rule("Set", "keep", 1)}}}, gate_rule},
      {{{"name", "n"}, {"kind", "read"}, {"gate", {rule("s", "below", 1)}}}, gate_rule},
      {{{"name", "n"}, {"kind", "read"}, {"archived", "yes"}},
       "a project is its name and its kind of model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump().substr(0, 80));
    Answer refused = create(c.body);
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.error(), c.error);
  }
  // Written as text because a Json object can't hold the same key twice.
  EXPECT_EQ(post("/projects/v1", R"({"name": "a", "name": "b", "kind": "read"})").error(),
            "a project is its name and its kind of model");
  // No refused create may leave a file. The folder may be absent or empty, and is_empty throws on
  // a path that doesn't exist, so exists is asked first.
  EXPECT_FALSE(fs::exists(folder()) && !fs::is_empty(folder()));

  // An aim of 2000 characters with line breaks is taken; a change's gate must be whole rules.
  std::string aim(1998, 'a');
  // 1998 letters and two line breaks make exactly 2000. The breaks stand at the end and must
  // survive, though outer spaces are trimmed from an aim.
  aim += "\n\n";
  Answer made = create({{"name", "n"}, {"kind", "read"}, {"aim", aim}});
  ASSERT_EQ(made.status, 200u) << made.body;
  const std::string at = "/projects/v1/" + made.json()["project"]["id"].get<std::string>();
  // These gates are malformed: not a list, a rule without its share, a negative share. The
  // well-formed share of 10001 below gets the more exact message instead.
  for (const char* gate : {R"({"gate": null})", R"({"gate": [{"set": "s", "rule": "keep"}]})",
                           R"({"gate": [{"set": "s", "rule": "keep", "hundredths": -1}]})"})
    EXPECT_EQ(post(at, gate).error(), "a gate is a list of rules") << gate;
  EXPECT_EQ(post(at, R"({"gate": [{"set": "s", "rule": "keep", "hundredths": 10001}]})").error(),
            gate_rule);
  EXPECT_EQ(post(at, "not json").error(), "a change is JSON");
  // The raw string passes the escape on to the server, which decodes it to a control character
  // outside ASCII. The name rule must catch it as it does the tab.
  EXPECT_EQ(post(at, R"({"name": "\u0085"})").error(), name_rule);
  // The refused changes above left the record as it was made.
  EXPECT_EQ(get(at).json()["project"]["aim"], aim);
}

TEST_F(ProjectsOnServe, FiveHundredAtMostArchivedOnesCounted) {
  fs::remove_all(folder());
  fs::create_directories(folder());
  // 497 kept already, half of them archived.
  for (int i = 0; i < 497; ++i) {
    // The files are written past the API while serve runs, so it must count what lies in the
    // folder. With createdMs from 0 to 496 they are older than any new project. Were the 249
    // archived ones not counted, all ten creates would fit.
    const std::string id = fmt::format("old-{}", i);
    write_file(folder() / (id + ".json"), Json{{"id", id},
                                               {"name", "old"},
                                               {"kind", "read"},
                                               {"step", "aim"},
                                               {"archived", i % 2 == 0},
                                               {"createdMs", i},
                                               {"changedMs", i}}
                                              .dump(2));
  }
  std::vector<std::future<Answer>> creates;
  for (int i = 0; i < 10; ++i)
    creates.push_back(std::async(std::launch::async, [i] {
      // Runs on a thread of its own, so the creates compete for the last three places. A count and
      // a write that are not one step would let more than three through.
      return create({{"name", fmt::format("new {}", i)}, {"kind", "read"}});
    }));
  // A set, so that two creates given the same id would count once and miss the expected 3.
  std::set<std::string> ids;
  int refused = 0;
  for (auto& c : creates) {
    Answer a = c.get();
    if (a.status == 200u) {
      ids.insert(a.json()["project"]["id"].get<std::string>());
    } else {
      EXPECT_EQ(a.status, 409u) << a.body;
      EXPECT_EQ(a.error(), "this computer keeps 500 projects at most: archive or remove some");
      ++refused;
    }
  }
  // Three made, each with an id of its own, also when two came in one millisecond.
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(refused, 7);
  const Json listed = get("/projects/v1").json()["projects"];
  ASSERT_EQ(listed.size(), 500u);
  // Which create came last is not known, so any of the three new ids may head the list.
  EXPECT_TRUE(ids.contains(listed[0]["id"].get<std::string>()));
  EXPECT_EQ(listed[499]["id"], "old-0");
}

}  // namespace
}  // namespace tavrin::assistant_system
