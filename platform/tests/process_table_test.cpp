// The process table lists this process and the children it starts, with their memory and time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "tavrin/platform/process.hpp"
#include "tavrin/platform/process_table.hpp"

using namespace tavrin::platform;

TEST(ProcessTable, ListsThisProcessAndItsChild) {
  auto child = ChildProcess::spawn("/bin/cat", {});
  ASSERT_TRUE(child) << child.error().message;
  // Some work so that this process has spent processor time.
  volatile std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < 50'000'000; ++i) sum = sum + i;

  const auto table = process_table();
  auto find = [&](std::uint32_t pid) {
    return std::find_if(table.begin(), table.end(),
                        [&](const ProcessEntry& e) { return e.pid == pid; });
  };
  const auto self = find(static_cast<std::uint32_t>(::getpid()));
  ASSERT_NE(self, table.end());
  EXPECT_EQ(self->parent, static_cast<std::uint32_t>(::getppid()));
  EXPECT_GT(self->resident_bytes, 1024u * 1024u);
  EXPECT_GT(self->cpu_time.count(), 0);
  EXPECT_EQ(self->name, "tavrin-platform");  // the system keeps 15 characters of the name
  EXPECT_EQ(self->session, static_cast<std::uint32_t>(::getsid(0)));

  const auto started = find(static_cast<std::uint32_t>(child->pid()));
  ASSERT_NE(started, table.end());
  EXPECT_EQ(started->parent, self->pid);
  child->close_stdin();
  EXPECT_EQ(child->wait_or_kill(5), 0);
}

TEST(ProcessTable, MemoryFacts) {
  EXPECT_GT(memory_available_bytes(), 0u);
  const auto pressure = memory_pressure_text();
  // Kernels without pressure accounting have no file; where there is one it starts with "some ".
  if (!pressure.empty()) {
    EXPECT_EQ(pressure.rfind("some ", 0), 0u);
  }
}
