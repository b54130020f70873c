#pragma once
// The making of the training environment: a Python 3.10-3.12 found on this computer or a portable
// 3.12 downloaded and checked by its SHA-256, the virtual environment "train-env" in the data
// folder, and PyTorch and the packages the workers import installed into it. Every command's
// output and the download's progress go to "train-env.log"; each step is written to
// "train-env.json" for the panel. Blocking for minutes: it runs on a thread of its own.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/common/error.hpp"

namespace tavrin::service::page::training {

// Where the making fetches from; each is a setting with the public service as its default.
struct EnvironmentSources {
  // The newest release of the standalone Python builds (JSON "assets" with "name",
  // "browser_download_url" and "digest").
  std::string python_releases;
  // The wheel indexes of PyTorch: CUDA 12.8 when an NVIDIA driver answers, else CPU.
  std::string torch_cuda_index;
  std::string torch_cpu_index;
  // The index of pip itself and the other packages; empty for pip's own.
  std::string package_index;

  // The defaults with `TAVRIN_PYTHON_RELEASES`, `TAVRIN_TORCH_CUDA_INDEX`,
  // `TAVRIN_TORCH_CPU_INDEX` and `TAVRIN_PACKAGE_INDEX` in place of them when set.
  static EnvironmentSources from_environment();
};

inline constexpr std::string_view kDefaultPythonReleases =
    "https://api.github.com/repos/astral-sh/python-build-standalone/releases/latest";
inline constexpr std::string_view kDefaultTorchCudaIndex = "https://download.pytorch.org/whl/cu128";
inline constexpr std::string_view kDefaultTorchCpuIndex = "https://download.pytorch.org/whl/cpu";

// The packages of the last step, in the order pip is given them.
inline constexpr std::array<std::string_view, 15> kEnvironmentPackages{
    "transformers",  "onnx",      "onnxslim", "peft",        "accelerate", "sentence-transformers",
    "sentencepiece", "tiktoken",  "protobuf", "ultralytics", "rfdetr",     "diffusers",
    "soundfile",     "anthropic", "pypdf"};

// The target whose portable build this computer takes.
inline constexpr std::string_view kPortableTarget = "x86_64-unknown-linux-gnu";

inline constexpr std::string_view kNoListing =
    "the list of portable Pythons did not come: no internet?";
inline constexpr std::string_view kNoAsset =
    "no portable Python 3.12 for this system in the newest release";
inline constexpr std::string_view kNoAddress = "the portable Python has no address";
inline constexpr std::string_view kNotHttps =
    "the portable Python's address is not https: not taken";
inline constexpr std::string_view kNoDigest =
    "the release names no SHA-256 for the portable Python: not taken";
inline constexpr std::string_view kDigestDiffers =
    "the portable Python downloaded is not the file the release names (its SHA-256 differs): not "
    "unpacked";
inline constexpr std::string_view kNoPortableInterpreter =
    "the portable Python unpacked without its python";

// The environment's interpreter, and the portable one, in the data folder.
std::filesystem::path environment_python(const std::filesystem::path& data_dir);
std::filesystem::path portable_python(const std::filesystem::path& data_dir);

// The portable build a release offers: its address and the SHA-256 it names (lower-case hex as
// the release writes it).
struct PortablePython {
  std::string address;
  std::string sha256;
};
// Reads the release listing: the first asset "cpython-3.12.*-<target>-install_only.tar.gz" with
// an https address and a "sha256:" digest. The error (ErrorKind::Invalid) is one of the messages
// above.
[[nodiscard]] Result<PortablePython> pick_portable_python(std::string_view listing);

// Rewrites "train-env.json" with the running state of `step` ("doing" `doing`); a failure to
// write is dropped.
void env_progress(const std::filesystem::path& data_dir, std::int64_t started, int step,
                  std::string_view doing);

// Runs the program with `PIP_DISABLE_PIP_VERSION_CHECK=1`, no input, and its output and error
// output appended to "train-env.log" after the line "$ program args...". The error: the program
// did not start, or "<program> <first arg> ended with exit code: N: " and the log's last three
// non-blank lines joined by " / ".
[[nodiscard]] Result<void> run_logged(const std::filesystem::path& data_dir,
                                      const std::string& program,
                                      const std::vector<std::string>& args);

// Downloads the portable build into "python-base" over https (following https redirects only, with
// up to three tries when the server or the connection fails), its progress in "train-env.log" after
// the line "$ download <address> to <file>"; checks its SHA-256 (a mismatching archive is deleted)
// and unpacks it; the path of its interpreter. The servers are trusted by this system's
// authorities (SSL_CERT_FILE names others).
[[nodiscard]] Result<std::filesystem::path> fetch_portable_python(
    const std::filesystem::path& data_dir, const PortablePython& build);

// The whole making, steps 1-5; the first failing step ends it with its message. What was made
// stays: the next making reuses an environment (then only pip, torch and the packages run) or an
// unpacked portable Python.
[[nodiscard]] Result<void> prepare_python_env(const std::filesystem::path& data_dir,
                                              std::int64_t started,
                                              const EnvironmentSources& sources);

}  // namespace tavrin::service::page::training
