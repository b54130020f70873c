// `model add` and `model list`.
#include "tavrin/commands/model.hpp"

#include <fmt/format.h>

#include <ostream>
#include <system_error>

#include "call_loop.hpp"
#include "tavrin/api/client.hpp"
#include "tavrin/commands/progress.hpp"
#include "tavrin/models/models_folder.hpp"
#include "tavrin/store/import_export.hpp"
#include "tavrin/v1/service.hpp"

namespace tavrin::commands {
namespace fs = std::filesystem;

namespace {

void print_row(std::ostream& out, const std::string& name, std::uint32_t layers, std::uint64_t bytes,
               const std::string& presence, const std::string& hash) {
  out << fmt::format("{:<40} {:>3} layers {:>10}  {:<16} {}\n", name, layers, format_bytes(bytes), presence, hash);
}

}  // namespace

Result<void> model_add_command(const fs::path& data_dir, const fs::path& file, std::ostream& out) {
  std::error_code ec;
  const std::uint64_t length = fs::file_size(file, ec);
  if (ec) return fail(fmt::format("{}: {}", file.string(), ec.message()));
  auto models = models::open_model_store(data_dir);
  if (!models) return std::unexpected(models.error());
  ProgressLine line{"Hashing", std::nullopt, &out};
  auto added = store::import_model_file(*models, file, [&](std::uint64_t done) { report_progress(line, done, length); });
  store::close_model_store(*models);
  if (!added) return std::unexpected(added.error());
  out << "\n"
      << fmt::format("Added {} \u2014 {} layers, {}.\n", added->name, added->layer_count(), format_bytes(length))
      << fmt::format("Hash {}\n", added->hash.hex())
      << "The other members fetch its layers from this device while tavrin-node serve runs.\n";
  return {};
}

Result<void> model_list_command(const fs::path& data_dir, const cli::ModelAction::List& list, std::ostream& out) {
  auto models = models::open_model_store(data_dir);
  if (!models) {
    auto answer = run_calls<v1::ListModelsResponse>([&]() -> boost::asio::awaitable<Result<v1::ListModelsResponse>> {
      co_return co_await api::call_control_api<v1::ListModelsResponse>(api::ServiceAddress{list.api}, "ListModels",
                                                                        v1::ListModelsRequest{});
    });
    if (!answer) return fail(fmt::format("{}; and the service: {}", models.error().message, answer.error().message));
    for (const auto& m : answer->models)
      print_row(out, m.name, m.layer_count, m.file_bytes, m.complete ? "whole" : "in part", m.blake3);
    return {};
  }
  auto tags = store::list_model_tags(*models);
  if (tags) {
    for (const auto& tag : *tags) {
      auto model = store::read_model_header(*models, tag.hash.hex());
      if (!model) {
        out << fmt::format("{:<40} {}\n", tag.name, model.error().message);
        continue;
      }
      const std::uint64_t length = model->file_length();
      auto missing = store::window_missing_bytes(*models, *model, LayerWindow{0, model->layer_count() + 1});
      const std::uint64_t absent = missing ? *missing : length;
      const std::string presence =
          absent == 0 ? std::string("whole") : format_bytes(length > absent ? length - absent : 0) + " here";
      print_row(out, tag.name, model->layer_count(), length, presence, tag.hash.hex());
    }
    if (tags->empty()) out << "No models on this device yet: tavrin-node model add <file.gguf>\n";
  }
  store::close_model_store(*models);
  if (!tags) return std::unexpected(tags.error());
  return {};
}

}  // namespace tavrin::commands
