#pragma once
// JavaScript packages that system tests drive (official client libraries, a code generator),
// installed from a folder's package-lock.json into a cache outside the repository. scripts/setup
// installs the same folders the same way, so a test finds them there and installs them itself
// only when the lock changed since.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavrin::test_support {

// The cache folder of `source`'s packages: $HOME/.cache/tavrin/npm-NAME-KEY, KEY being the first
// 16 hexadecimal digits of the SHA-256 of its package-lock.json (as scripts/setup names it).
std::filesystem::path npm_cache_folder(const std::filesystem::path& source, std::string_view name);

// The folder holding `source`'s packages under node_modules, after `npm ci` there when they are
// not yet installed; the reason otherwise (no Node.js or npm, no registry), for the test to fail
// with.
std::expected<std::filesystem::path, std::string> npm_packages(const std::filesystem::path& source,
                                                               std::string_view name);

}  // namespace tavrin::test_support
