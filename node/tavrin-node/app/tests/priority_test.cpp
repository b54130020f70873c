// The process priority that the program asks for `ring` and `serve`.
#include <gtest/gtest.h>

#include "tavrin/app/program.hpp"

using namespace tavrin::app;

TEST(Priority, OnlyTheExactWordsKeepOrIdle) {
  using tavrin::platform::Priority;
  EXPECT_EQ(priority_for("normal"), Priority::Normal);
  EXPECT_EQ(priority_for("idle"), Priority::Idle);
  for (const char* v : {"Idle", "low", "", "NORMAL"})
    EXPECT_EQ(priority_for(v), Priority::BelowNormal) << v;
  EXPECT_EQ(priority_for(nullptr), Priority::BelowNormal);
}
