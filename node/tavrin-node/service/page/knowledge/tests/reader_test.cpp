// The knowledge sets' build reader against the stand-in worker's scripted outputs.
#include <gtest/gtest.h>

#include "reader_cases.hpp"
#include "tavrin/service/page/knowledge/sets.hpp"

namespace tavrin::service::page::knowledge::reader_test {

using namespace jobs::fixture;

// Plays one build through the shared case runner: a progress line, then the closing "built" event,
// which must leave meta.json "ready" with that whole event as its summary.
TEST_F(Readers, ABuildSettlesItsSet) {
  jobs::fixture::read_cases(
      *this,
      {{"knowledge built",
        [](const fs::path& folder) { return build_reader(folder); },
        "knowledge",
        {line({{"event", "read"}, {"done", 1}, {"of", 2}}), line({{"event", "built"}, {"n", 2}})},
        nullptr,
        {{"state", "ready"}, {"name", "docs"}, {"summary", {{"event", "built"}, {"n", 2}}}},
        {},
        "meta.json",
        [](const fs::path& folder) {
          // The expected name comes only from this record, so settling has to keep it.
          jobs::write_meta_json(folder, {{"name", "docs"}, {"state", "reading"}});
        }}});
}

}  // namespace tavrin::service::page::knowledge::reader_test
