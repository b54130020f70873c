// The knowledge sets' build reader against the stand-in worker's scripted outputs.
#include <gtest/gtest.h>

#include "reader_cases.hpp"
#include "tavrin/service/page/knowledge/sets.hpp"
#include "tavrin/test_support/temp_folder.hpp"
#include "worker_fixture.hpp"

namespace tavrin::service::page::knowledge {
namespace {
namespace reader_test {

namespace fs = std::filesystem;
using J = nlohmann::json;
using jobs::fixture::line;
using jobs::fixture::raw;
using Readers = jobs::fixture::WorkerFixture;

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
          jobs::write_meta_json(folder, {{"name", "docs"}, {"state", "reading"}});
        }}});
}

}  // namespace reader_test
}  // namespace
}  // namespace tavrin::service::page::knowledge
