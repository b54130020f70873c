// The GPU count of this computer and a training run's worker arguments.
#include "tavrin/service/page/training/run_command.hpp"

#include <array>
#include <charconv>
#include <thread>

#include "tavrin/common/trim.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/platform/process.hpp"
#include "tavrin/service/page/training/recipes.hpp"

namespace tavrin::service::page::training {
namespace {

// Counts the lines of the listing that begin with "GPU ", one for each card, such as "GPU 0: ...".
// Indented lines below a card are not counted; a last line without a newline is.
std::uint32_t count_listed(std::string_view text) {
  std::uint32_t count = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (text.substr(0, end).starts_with("GPU ")) ++count;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return count;
}

}  // namespace

// Gives 0 when the program can't be started or runs past the limit, and gpus_of takes 0 as one
// GPU. The exit status is not looked at, only the lines printed.
std::uint32_t count_gpus(std::chrono::milliseconds limit) {
  platform::SpawnOptions options;
  options.input_closed = true;
  options.error_output = platform::ErrorOutput::Discard;
  options.search_path = true;
  options.own_group = true;
  auto child = platform::ChildProcess::spawn("nvidia-smi", {"-L"}, options);
  if (!child) return 0;
  // The listing is read on a thread of its own, so that the wait below keeps its limit whatever
  // the program prints; a listing is a few lines, and more than 1 MiB of it is dropped.
  platform::OutputPipe pipe = child->take_output();
  std::string listing;
  std::thread reader([&] {
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
      std::size_t got = 0;
      // Reading goes on past the size limit, since a program whose pipe is full would block and
      // not end by itself.
      if (pipe.read_some(buffer.data(), buffer.size(), got) || got == 0) break;
      if (listing.size() < (1u << 20)) listing.append(reinterpret_cast<char*>(buffer.data()), got);
    }
    pipe.close();
  });
  const auto since = std::chrono::steady_clock::now();
  bool ended = false;
  while (!(ended = child->try_wait().has_value())) {
    if (std::chrono::steady_clock::now() - since > limit) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ended) {
    // Its whole group goes, so that nothing it started keeps the listing's pipe open.
    child->kill();
    child->wait();
  }
  // The reader writes to the listing, so it must have ended before the lines are counted.
  reader.join();
  return ended ? count_listed(lossy_utf8(listing)) : 0;
}

// Gives nullopt when [train] has no gpus line. What follows a "#" is cut before the blanks and the
// quotes, so a value of "2" in quotes with a comment behind it gives 2.
std::optional<std::string> recipe_gpus(std::string_view recipe) {
  std::optional<std::string> gpus;
  for_each_recipe_line(recipe, [&](const RecipeLine& line) {
    if (line.section != "[train]" || line.key != "gpus") return true;
    gpus = std::string(without_quotes(trim_unicode(line.value.substr(0, line.value.find('#')))));
    return false;
  });
  return gpus;
}

// The result is at least 1 and at most the available count. With 4 GPUs, "all" gives 4, "+2" gives
// 2 and "9" gives 4; empty, zero, negative, overflowing or mixed text such as "2x" gives 1.
std::uint32_t gpus_of(const std::string& value, std::uint32_t available) {
  if (available == 0) available = 1;
  if (value == "all") return available;
  std::string_view digits = value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n == 0)
    return 1;
  return n < available ? static_cast<std::uint32_t>(n) : available;
}

std::vector<std::string> run_worker_args(const RunArgs& run, std::uint32_t gpus) {
  std::vector<std::string> args;
  // A measuring run is one plain process even with several GPUs. Otherwise 4 GPUs give "--gpus=4"
  // for the launcher, and "--" parts its arguments from the worker's, which begin with "run".
  if (run.measure != 0 || gpus < 2)
    args = {"-m", "tavrin_train"};
  else
    args = {"-m", "tavrin_train.launch", "--gpus=" + std::to_string(gpus), "--"};
  for (std::string a : {std::string("run"), run.recipe.string(), std::string("--data"), run.data,
                        std::string("--out"), run.out.string()})
    args.push_back(std::move(a));
  if (run.measure != 0) {
    args.emplace_back("--measure");
    args.push_back(std::to_string(run.measure));
  }
  if (run.base && !run.base->empty()) {
    args.emplace_back("--base");
    args.push_back(*run.base);
  }
  return args;
}

}  // namespace tavrin::service::page::training
