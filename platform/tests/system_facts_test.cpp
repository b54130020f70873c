// Facts about this computer: the user's folders and what the system tells of its processors.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tavrin/platform/system_facts.hpp"

using namespace tavrin::platform;

TEST(SystemFacts, UserFolders) {
  const char* home = std::getenv("HOME");
  std::string saved_home = home ? home : "";
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
  EXPECT_EQ(user_data_folder(), "/xdg/data");
  ::setenv("XDG_DATA_HOME", "relative/data", 1);  // only an absolute path counts
  EXPECT_EQ(user_data_folder(), "/home/someone/.local/share");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(user_data_folder(), "/home/someone/.local/share");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(user_config_folder(), "/home/someone/.config");
  ::unsetenv("HOME");
  EXPECT_EQ(user_data_folder(), ".");
  if (home) ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(SystemFacts, ThisComputer) {
  EXPECT_GE(logical_processors(), 1u);
  EXPECT_GT(memory_total_bytes(), 0u);
  auto cores = physical_cores();
  if (cores) {
    EXPECT_GE(*cores, 1u);
    EXPECT_LE(*cores, logical_processors());
    EXPECT_EQ(core_efficiency_classes().size(), *cores);
  }
  EXPECT_FALSE(host_name().empty());
  EXPECT_NE(os_long_version().find("Linux"), std::string::npos);
  auto self = executable_path();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->filename(), "tavrin-platform-tests");
#if defined(__x86_64__)
  // AVX2 without AVX does not exist.
  if (cpu_features().avx2) {
    EXPECT_TRUE(cpu_features().avx);
  }
#endif
}
