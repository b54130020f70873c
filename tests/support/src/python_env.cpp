// Finding the tests' Python environment where scripts/setup-python installed it.
#include "tavrin/test_support/python_env.hpp"

#include <chrono>
#include <mutex>

#include "tavrin/test_support/program.hpp"

namespace fs = std::filesystem;

namespace tavrin::test_support {

std::expected<fs::path, std::string> python_env() {
  const fs::path venv = TAVRIN_PYTHON_ENV;
  // setup-python writes this file last, once every package of the lock is in place.
  if (!fs::exists(venv / ".done"))
    return std::unexpected("the Python packages of the tests are not installed in " +
                           venv.string() + ": run scripts/setup");
  return venv;
}

std::expected<fs::path, std::string> python_program() {
  auto venv = python_env();
  if (!venv) return std::unexpected(venv.error());
  return *venv / "bin/python";
}

std::expected<fs::path, std::string> hub_model(std::string_view name, std::string_view type) {
  // One fetch at a time in a program: two would convert the same model side by side.
  static std::mutex fetching;
  const std::lock_guard lock(fetching);
  // The hub's client reads its settings (HF_HUB_*) from the environment the tests were given.
  Program fetch(TAVRIN_FETCH_MODEL, {std::string(name), "--type", std::string(type)},
                inherited_env());
  // A first fetch downloads and converts; later ones find the file at once.
  if (fetch.finish(std::chrono::minutes(15)) != 0)
    return std::unexpected("fetching the model " + std::string(name) + " failed: " + fetch.err);
  std::string path = fetch.out;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  if (path.empty() || !fs::is_regular_file(path))
    return std::unexpected("scripts/fetch-model named no model file for " + std::string(name) +
                           ": " + fetch.err);
  return fs::path(path);
}

}  // namespace tavrin::test_support
