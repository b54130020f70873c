// Finding the tests' Python environment where scripts/setup-python installed it.
#include "tavrin/test_support/python_env.hpp"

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

}  // namespace tavrin::test_support
