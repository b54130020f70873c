#pragma once
// What the store's tests share beyond the test support library (temporary folders, GGUF files):
// whole files as bytes, and the output of a command (b3sum is the hash oracle).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tavrin/test_support/gguf_model.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::store::testing {

using namespace tavrin::test_support;
namespace fs = std::filesystem;

inline void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

inline std::string run_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

}  // namespace tavrin::store::testing
