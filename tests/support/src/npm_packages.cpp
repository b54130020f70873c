// Installing a test's JavaScript packages from their lock file, once for each version of it.
#include "tavrin/test_support/npm_packages.hpp"

#include <openssl/sha.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "tavrin/test_support/program.hpp"

namespace fs = std::filesystem;

namespace tavrin::test_support {
namespace {

// Keeps installed npm packages in a cache folder whose name is derived from the content of
// package-lock.json. A changed lock therefore leads to a new folder, and an unchanged one is
// served again without running npm. npm_packages looks for the finished install first, and only
// otherwise copies the two package files there and runs npm on them.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

fs::path npm_cache_folder(const fs::path& source, std::string_view name) {
  const std::string lock = file_text(source / "package-lock.json");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(lock.data()), lock.size(), digest);
  std::string key;
  // Eight digest bytes give 16 hex digits; the zero padding turns a byte of 10 into "0a", so the
  // length is fixed.
  for (int i = 0; i < 8; ++i) key += fmt::format("{:02x}", digest[i]);
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/tmp") / ".cache/tavrin" / fmt::format("npm-{}-{}", name, key);
}

std::expected<fs::path, std::string> npm_packages(const fs::path& source, std::string_view name) {
  const fs::path cache = npm_cache_folder(source, name);
  // npm writes this file last, once every package of the lock is in place.
  if (fs::exists(cache / "node_modules/.package-lock.json")) return cache;
  const auto npm = on_path("npm");
  if (!on_path("node") || !npm)
    return std::unexpected("Node.js with npm is not installed: run scripts/setup");
  std::error_code ec;
  fs::create_directories(cache, ec);
  // After the first error the remaining copies are skipped, so ec still holds that error below.
  // Overwriting lets an install that was cut short be tried again in the same folder.
  for (const char* f : {"package.json", "package-lock.json"})
    if (!ec) fs::copy_file(source / f, cache / f, fs::copy_options::overwrite_existing, ec);
  if (ec)
    return std::unexpected(
        fmt::format("copying the package files to {} ({})", cache.string(), ec.message()));
  Program install(npm->string(),
                  {"ci", "--prefix", cache.string(), "--no-audit", "--no-fund", "--fetch-retries=1",
                   "--fetch-timeout=30000"},
                  inherited_env());
  // A timeout gives -1 and so fails like a bad exit code; Program's destructor then kills the npm
  // still running.
  if (install.finish(std::chrono::seconds(180)) != 0)
    return std::unexpected("npm could not install the packages of " + source.string() + ": " +
                           install.err);
  return cache;
}

}  // namespace tavrin::test_support
