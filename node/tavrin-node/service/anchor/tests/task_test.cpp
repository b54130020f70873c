// The model that the anchor task takes as running: the main plan's model when the plan decodes,
// has a stage and names a model.
#include <gtest/gtest.h>

#include "tavrin/v1/plan.hpp"

#include "tavrin/common/encoding.hpp"
#include "tavrin/service/anchor/task.hpp"

using namespace tavrin;
using namespace tavrin::service::anchor;

TEST(AnchorTask, TheRunningModelIsTheMainPlansModel) {
  v1::PlacementPlan plan;
  plan.version = 3;
  auto& model = plan.model.emplace();
  model.name = "tiny";
  model.blake3 = Bytes(32, 0x5c);
  plan.stages.emplace_back();
  consensus::state::Agreed agreed;
  agreed.plan = plan.encode_to_bytes();
  EXPECT_EQ(running_model(agreed), to_hex(Bytes(32, 0x5c)));

  struct Case {
    const char* what;
    std::optional<Bytes> bytes;
  };
  v1::PlacementPlan no_stage = plan;
  no_stage.stages.clear();
  v1::PlacementPlan no_model = plan;
  no_model.model.reset();
  v1::PlacementPlan unnamed = plan;
  unnamed.model->name.clear();
  for (const Case& c : std::vector<Case>{{"no plan", std::nullopt},
                                         {"not a plan", Bytes{0xff, 0xff, 0xff}},
                                         {"no stage", no_stage.encode_to_bytes()},
                                         {"no model", no_model.encode_to_bytes()},
                                         {"a model without a name", unnamed.encode_to_bytes()}}) {
    SCOPED_TRACE(c.what);
    agreed.plan = c.bytes;
    EXPECT_EQ(running_model(agreed), std::nullopt);
  }
}
