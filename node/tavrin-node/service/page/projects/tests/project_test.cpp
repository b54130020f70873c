// The check of a workspace project's record: each rule's message, first broken first.
#include "tavrin/service/page/projects/project.hpp"

#include <gtest/gtest.h>

namespace tavrin::service::page::projects {
namespace {

// Passes every rule and touches some edges: the name has outer spaces, which the check trims, the
// aim holds a line break, and data and knowledge are empty, which is allowed.
CheckedProject good_project() {
  return {"  Mon projet  ", "language", "aim", "base", "", "", "an aim\nover two lines", {}};
}

TEST(CheckProject, FirstBrokenRuleGivesItsMessage) {
  // The messages are spelled out in full, so a change of wording in check_project has to be made
  // here too.
  const std::string name_rule = "a project's name is 1 to 80 characters";
  const std::string path_rule = "a path or a name is 400 characters at most";
  const std::string gate_rule =
      "a gate's rule names a test set, above or keep, and a share up to 100 %";
  std::string accented80;
  for (int i = 0; i < 80; ++i) accented80 += "é";
  // Exactly 100 %, the largest share that passes; the "10 001" case is one step above it.
  const Gate gate{"set-1", "above", 10'000};
  // Each case breaks the good project in one way, except "name before kind", which breaks two
  // rules to show that the name's message wins. `change` is a plain function pointer, so its
  // lambdas cannot capture locals; that is why the cases write out their own gate rules.
  const struct {
    const char* what;
    void (*change)(CheckedProject&);
    std::optional<std::string> message;
  } cases[] = {
      {"good", [](CheckedProject&) {}, std::nullopt},
      {"spaces only", [](CheckedProject& p) { p.name = " \u3000 "; }, name_rule},
      {"81 characters", [](CheckedProject& p) { p.name = std::string(81, 'n'); }, name_rule},
      {"a control character", [](CheckedProject& p) { p.name = "a\u0085b"; }, name_rule},
      {"name before kind",
       [](CheckedProject& p) {
         p.name = "";
         p.kind = "x";
       },
       name_rule},
      {"kind's case", [](CheckedProject& p) { p.kind = "Language"; }, "no such kind of model"},
      {"step", [](CheckedProject& p) { p.step = "done"; }, "no such step"},
      {"base 401", [](CheckedProject& p) { p.base = std::string(401, 'b'); }, path_rule},
      {"knowledge with a tab", [](CheckedProject& p) { p.knowledge = "k\tk"; }, path_rule},
      {"data 400", [](CheckedProject& p) { p.data = std::string(400, 'd'); }, std::nullopt},
      {"aim 2001", [](CheckedProject& p) { p.aim = std::string(2'001, 'a'); },
       "an aim is 2 000 characters at most"},
      {"21 rules", [](CheckedProject& p) { p.gate.assign(21, {"s", "keep", 0}); },
       "a gate has 20 rules at most"},
      {"20 rules", [](CheckedProject& p) { p.gate.assign(20, {"s", "keep", 10'000}); },
       std::nullopt},
      {"10 001", [](CheckedProject& p) { p.gate = {{"s", "keep", 10'001}}; }, gate_rule},
      {"upper-case set", [](CheckedProject& p) { p.gate = {{"Set", "keep", 1}}; }, gate_rule},
      {"41-character set", [](CheckedProject& p) { p.gate = {{std::string(41, 's'), "keep", 1}}; },
       gate_rule},
      {"empty set", [](CheckedProject& p) { p.gate = {{"", "keep", 1}}; }, gate_rule},
      {"neither above nor keep", [](CheckedProject& p) { p.gate = {{"s", "below", 1}}; },
       gate_rule},
  };
  // Every case starts from a fresh project, so no change leaks into the next. The good gate is set
  // before the change runs, because a case may replace it.
  for (const auto& c : cases) {
    CheckedProject p = good_project();
    p.gate = {gate};
    c.change(p);
    EXPECT_EQ(check_project(p), c.message) << c.what;
  }
  // Kept out of the table because the name comes from a local string, which a lambda without
  // captures cannot reach. It shows that the limit of 80 counts characters: counted in bytes, this
  // name would be twice too long.
  CheckedProject p = good_project();
  p.name = accented80;  // 160 bytes, 80 characters
  EXPECT_EQ(check_project(p), std::nullopt);
}

}  // namespace
}  // namespace tavrin::service::page::projects
