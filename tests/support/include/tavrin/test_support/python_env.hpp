#pragma once
// The Python packages that system tests drive (the official AI client libraries, the Connect
// client, the model hub's client and llama.cpp's converter), in the virtual environment that
// scripts/setup-python installs from scripts/python/requirements.lock outside the repository.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavrin::test_support {

// The environment's folder (its interpreter is bin/python), as the build was configured with it;
// the reason otherwise (not installed, or installed for another lock file), for the test to fail
// with. A test never skips for want of it.
std::expected<std::filesystem::path, std::string> python_env();

// The environment's interpreter, or the reason it is missing.
std::expected<std::filesystem::path, std::string> python_program();

// A model of the Hugging Face hub by name (e.g. "HuggingFaceTB/SmolLM2-135M-Instruct"), converted
// to GGUF with weights of `type` by scripts/fetch-model, which fetches and converts it on its first
// use and finds it in its cache afterwards; the reason otherwise (the hub refused it, the
// conversion failed), for the test to fail with.
std::expected<std::filesystem::path, std::string> hub_model(std::string_view name,
                                                            std::string_view type = "f16");

}  // namespace tavrin::test_support
