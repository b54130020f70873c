#pragma once
// The tools that a tool server offers, learnt through the worker package's module
// "tavrin_train.toolservers": the node hands it the server's description and takes the list it
// prints. Blocking: callers on the asynchronous runtime run it on a blocking thread.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::device {

inline constexpr std::chrono::milliseconds kToolListingLimit{90'000};

// The folder that holds the worker package "tavrin_train": with `TAVRIN_TRAIN` set, the folder it
// names when that holds the package and nothing otherwise; else a "train" folder in
// `program_folder` or in one of the three folders above it that no other user can write to.
// Looked up afresh on every call, so that a package installed or removed counts at once.
std::optional<std::filesystem::path> find_worker_code(const std::filesystem::path& program_folder);
// The same from the folder of this program.
std::optional<std::filesystem::path> find_worker_code();

// How every worker starts: its interpreter, what it needs in its environment, and the folder it
// runs in.
struct WorkerCommand {
  std::string program;
  std::vector<std::string> env;  // "NAME=value", in place of the node's entries of those names
  std::filesystem::path folder;
};
// `TAVRIN_PYTHON`, else the training environment's interpreter in the data folder
// ("train-env/bin/python"), else the system's ("python3", "python" on Windows); `PYTHONPATH` naming
// `code` alone and `PYTHONSAFEPATH` set, so that only the package's modules are imported, never one
// planted in the folder the worker runs in; with `HF_TOKEN` when a Hugging Face token is kept in
// `data_dir` (none when it is empty), each such use noted with the secret. The worker runs in
// `folder` (a folder the node owns: the job's folder), else in `data_dir`.
WorkerCommand worker_command(const std::filesystem::path& data_dir,
                             const std::filesystem::path& code,
                             const std::filesystem::path& folder = {});

// The tools value of the worker's answer (null when it has none), or a message for the person.
struct ToolListing {
  std::optional<nlohmann::ordered_json> tools;  // as the worker wrote it, key order kept
  std::string message;
};
ToolListing list_server_tools(const std::filesystem::path& data_dir,
                              const nlohmann::ordered_json& request,
                              std::chrono::milliseconds limit = kToolListingLimit);

// How the worker's printed answer reads (white space around one JSON value allowed).
ToolListing read_tool_answer(std::string_view output);

}  // namespace tavrin::device
