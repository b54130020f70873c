#pragma once
// A search path of the test's own for the programs the training environment's making runs: only
// the fakes a test writes there and the few real tools it links in, so that no Python, curl or
// NVIDIA driver of this machine takes part.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::page::training::fixture {

struct ToolFixture : ::testing::Test {
  test_support::TempFolder tools_tmp;
  std::filesystem::path bin = tools_tmp / "bin";
  std::string old_path;

  void SetUp() override {
    std::filesystem::create_directories(bin);
    for (const char* real : {"sh", "tar", "gzip", "cat", "mkdir", "sleep", "chmod"})
      for (const char* folder : {"/usr/bin/", "/bin/"})
        if (std::filesystem::exists(std::string(folder) + real)) {
          std::filesystem::create_symlink(std::string(folder) + real, bin / real);
          break;
        }
    if (const char* p = std::getenv("PATH")) old_path = p;
    ::setenv("PATH", bin.c_str(), 1);
    ::unsetenv("TAVRIN_PYTHON_PORTABLE");
  }
  void TearDown() override {
    ::setenv("PATH", old_path.c_str(), 1);
    ::unsetenv("TAVRIN_PYTHON_PORTABLE");
  }
  // An executable shell script.
  static void script(const std::filesystem::path& path, const std::string& body) {
    std::filesystem::create_directories(path.parent_path());
    test_support::write_all(path, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
  }
  void tool(const std::string& name, const std::string& body) { script(bin / name, body); }
};

}  // namespace tavrin::service::page::training::fixture
