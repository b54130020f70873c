// The making of the training environment, step by step.
#include "tavrin/service/page/training/python_env.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavrin/api/outgoing.hpp"
#include "tavrin/common/json.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/platform/process.hpp"
#include "tavrin/service/page/jobs/job_files.hpp"
#include "tavrin/service/page/jobs/route_helpers.hpp"
#include "tavrin/service/page/training/run_command.hpp"

namespace tavrin::service::page::training {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// A release listing of every build is a few MiB; more than this is no listing.
constexpr std::size_t kListingMost = 16u << 20;
// A portable build is some tens of MiB.
constexpr std::uint64_t kArchiveMost = 1ull << 30;
// The first try counts too, so there are at most two pauses between tries.
constexpr int kDownloadTries = 3;
// Only https is fetched, and only https redirects are followed.
constexpr api::OutgoingRedirects kRedirects{10, true};
// How much of the log's end is read for a failed command's last lines.
constexpr std::streamoff kLogTail = 64 * 1024;

// A variable that is set but empty counts as unset and takes the fallback. The text is copied at
// once, since the pointer from getenv belongs to the environment and may not outlive a later
// change to it.
std::string setting(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

// Reads the child's output to its end, keeping at most `most` bytes (the rest is read and
// dropped, so the child never blocks on a full pipe); `over` tells that some were dropped.
std::string drain(platform::ChildProcess& child, std::size_t most, bool& over) {
  // A read error ends the loop just as the end of the output does, so the caller judges the child
  // by its exit code and not by what came back here. With `most` at 4096, a first read of 5000
  // bytes is dropped whole, not cut to fit.
  std::string out;
  over = false;
  std::uint8_t buffer[16384];
  for (;;) {
    std::size_t got = 0;
    if (child.read_some(buffer, sizeof buffer, got) || got == 0) break;
    if (out.size() + got > most) {
      over = true;
      continue;
    }
    out.append(reinterpret_cast<const char*>(buffer), got);
  }
  return out;
}

// For short questions to a program whose answer is its standard output alone: the input is closed
// so that it cannot wait for typing, and its complaints are discarded so that they do not mix with
// the answer.
platform::SpawnOptions quiet_options() {
  platform::SpawnOptions options;
  options.input_closed = true;
  options.error_output = platform::ErrorOutput::Discard;
  options.search_path = true;
  options.own_group = true;
  return options;
}

// The program's output when it starts and exits with code 0.
std::optional<std::string> output_of(const std::string& program,
                                     const std::vector<std::string>& args) {
  // A program that is not on the search path ends here as nullopt, the same as one that fails. The
  // output is drained before wait(), because a child with a full pipe would never exit.
  auto child = platform::ChildProcess::spawn(program, args, quiet_options());
  if (!child) return std::nullopt;
  bool over = false;
  std::string out = drain(*child, 4096, over);
  if (child->wait() != 0) return std::nullopt;
  return out;
}

// Made for the log line only: the arguments are joined with plain spaces and not quoted, so an
// argument that holds a space cannot be told from two. The child itself gets the separate list.
std::string joined(const std::string& program, const std::vector<std::string>& args) {
  std::string line = program;
  for (const auto& a : args) line += " " + a;
  return line;
}

// The last three lines of the log's end that hold more than white space, joined by " / ".
std::string last_lines(const fs::path& log) {
  // Feeds the error text of run_logged. An unreadable log gives an empty string, so the exit code
  // is still reported without it.
  std::ifstream in(log, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // Starting at a byte offset may cut the first line in the middle. That partial line shows only
  // when fewer than three whole lines with text follow it.
  const std::streamoff from = size > kLogTail ? size - kLogTail : 0;
  in.seekg(from);
  std::string tail(static_cast<std::size_t>(size - from), '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  // The views point into `tail`, which must stay unchanged until `out` is built.
  std::vector<std::string_view> lines;
  std::string_view rest = tail;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    line = trim_unicode(line);
    if (!line.empty()) lines.push_back(line);
  }
  std::string out;
  // With five lines a to e, `first` is 2 and the result is "c / d / e"; with two lines it is 0 and
  // both are taken.
  const std::size_t first = lines.size() > 3 ? lines.size() - 3 : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (!out.empty()) out += " / ";
    out += lines[i];
  }
  return out;
}

// A Python 3.10-3.12 of this computer: the first candidate that says one of those versions.
std::optional<std::string> installed_python() {
  // The named versions come first, newest to oldest, and plain "python3" last because it may be
  // any version. Each candidate is asked for its version and not judged by its name: a "python3"
  // that says 3.13 is passed over, and nullopt then sends the making to the portable build.
  for (const char* candidate : {"python3.12", "python3.11", "python3.10", "python3"}) {
    auto said = output_of(candidate, {"-c", "import sys; print('%d.%d' % sys.version_info[:2])"});
    if (!said) continue;
    const std::string_view version = trim_unicode(*said);
    if (version == "3.10" || version == "3.11" || version == "3.12") return candidate;
  }
  return std::nullopt;
}

// Stands in for the answer when a coroutine ends by an exception, so that callers of run_to_end
// meet one kind of error and need no catch.
api::OutgoingError ended_early() {
  api::OutgoingError e;
  e.message = "the call ended without an answer";
  return e;
}

// Runs a call of the making's own, which blocks its thread, to its end.
template <class T>
T run_to_end(asio::awaitable<T> task, T broke) {
  // The context belongs to this call alone, so run() returns once the task and its timers are
  // done. That is also why the handler may hold `out` by reference. A task that threw leaves `out`
  // empty, and the caller gets `broke`.
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    if (!error) out = std::move(value);
  });
  io.run();
  return out ? std::move(*out) : std::move(broke);
}

// The address is taken by value because the coroutine starts only when it is awaited, and a
// reference could be gone by then. A refusal by status is turned into an error before the body is
// read, so an error page is never parsed as a listing.
asio::awaitable<api::Outgoing<std::string>> fetch_listing(std::string address) {
  api::OutgoingRequest request;
  request.url = std::move(address);
  request.headers = {{"User-Agent", "tavrin"}};
  request.limits.whole = 60s;
  request.limits.most = kListingMost;
  auto call = co_await api::open_outgoing_following(std::move(request), kRedirects);
  if (!call) co_return std::unexpected(call.error());
  if (auto ok = call->success(); !ok) co_return std::unexpected(ok.error());
  co_return co_await call->read_body();
}

// Whatever keeps the listing from coming (no internet, a refusal, a page over the bound) is the
// same news to the person who asked.
Result<PortablePython> newest_portable_python(const EnvironmentSources& sources) {
  // Checked before any request is made, so a setting with another scheme gives the same answer as
  // a listing that did not come.
  if (!sources.python_releases.starts_with("https://"))
    return fail(ErrorKind::Invalid, std::string(kNoListing));
  auto listing = run_to_end(fetch_listing(sources.python_releases),
                            api::Outgoing<std::string>(std::unexpected(ended_early())));
  if (!listing) return fail(ErrorKind::Invalid, std::string(kNoListing));
  return pick_portable_python(*listing);
}

// Divides by 1048576 and keeps one decimal: 1572864 bytes become "1.5 MiB".
std::string mebibytes(std::uint64_t bytes) {
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20));
}

// A failure that another try may not meet: the server's own trouble, a limit, a cut connection.
bool worth_another_try(const api::OutgoingError& e) {
  // A 503 is tried again, while a 404 is final, since the same address would most likely give the
  // same answer. Faults that are not named here fall to the default and are final too.
  switch (e.fault) {
    case api::OutgoingFault::refused:
    case api::OutgoingFault::timed_out:
    case api::OutgoingFault::broken: return true;
    case api::OutgoingFault::status:
      return e.status == 408 || e.status == 429 || e.status == 500 || e.status == 502 ||
             e.status == 503 || e.status == 504;
    default: return false;
  }
}

// One try of the download into `file`, with a line in the log each second it goes on.
asio::awaitable<api::Outgoing<std::uint64_t>> download_once(std::string address, fs::path file,
                                                            std::FILE* log) {
  // The size is bounded as for the listing, but no time for the whole call is set here, because a
  // slow line may need long for an archive of this size.
  api::OutgoingRequest request;
  request.url = std::move(address);
  request.headers = {{"User-Agent", "tavrin"}};
  request.limits.most = kArchiveMost;
  auto call = co_await api::open_outgoing_following(std::move(request), kRedirects);
  if (!call) co_return std::unexpected(call.error());
  if (auto ok = call->success(); !ok) co_return std::unexpected(ok.error());
  // Starting the clock at the current time holds back the first progress line until a second has
  // passed.
  auto said = std::chrono::steady_clock::now();
  auto line = [&](std::uint64_t done, std::optional<std::uint64_t> of) {
    // The share is given only for a known length above zero, which also keeps the division from a
    // zero divisor. With 52428800 of 104857600 bytes the line is "50.0 MiB of 100.0 MiB (50%)";
    // without a length it is "50.0 MiB".
    const std::string text = of && *of > 0 ? fmt::format("{} of {} ({}%)\n", mebibytes(done),
                                                         mebibytes(*of), done * 100 / *of)
                                           : fmt::format("{}\n", mebibytes(done));
    std::fwrite(text.data(), 1, text.size(), log);
    std::fflush(log);
  };
  auto written = co_await call->body_to_file(
      file, true, [&](std::uint64_t done, std::optional<std::uint64_t> of) {
        const auto now = std::chrono::steady_clock::now();
        // `said` moves only when a line is written, so many small chunks within one second give no
        // line at all.
        if (now - said < 1s) return;
        said = now;
        line(done, of);
      });
  // The closing line skips the one-second rule, so even a download that took less than a second
  // leaves its size in the log.
  if (written) line(*written, call->head().length);
  co_return written;
}

// Up to three tries, a second and then two apart.
asio::awaitable<api::Outgoing<std::uint64_t>> download(std::string address, fs::path file,
                                                       std::FILE* log) {
  // The timer runs on the executor of this coroutine, so the pause keeps run_to_end's context busy
  // and run() does not return in the middle of the tries.
  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::chrono::seconds wait = 1s;
  for (int tried = 1;; ++tried) {
    auto got = co_await download_once(address, file, log);
    // The last try returns its own error without a pause. When all three fail, the waits were 1 s
    // after the first and 2 s after the second. `address` and `file` are passed as copies and not
    // moved, because the next try needs them again.
    if (got || tried == kDownloadTries || !worth_another_try(got.error())) co_return got;
    const std::string text = fmt::format("{}: trying again in {} s ({} of {} tries made)\n",
                                         got.error().message, wait.count(), tried, kDownloadTries);
    std::fwrite(text.data(), 1, text.size(), log);
    std::fflush(log);
    pause.expires_after(wait);
    co_await pause.async_wait(asio::use_awaitable);
    wait *= 2;
  }
}

// The "--index-url" of the package index, none for pip's own.
std::vector<std::string> with_package_index(std::vector<std::string> args,
                                            const EnvironmentSources& sources) {
  // An empty setting adds nothing, so pip keeps its own configuration. The option goes at the end
  // of the list, so the arguments passed in must already hold the whole pip command.
  if (!sources.package_index.empty()) {
    args.push_back("--index-url");
    args.push_back(sources.package_index);
  }
  return args;
}

}  // namespace

// The values are matched to the fields by position, so a new or moved field in the struct needs
// the same change here. The package index has an empty fallback, which with_package_index reads as
// "pip's own".
EnvironmentSources EnvironmentSources::from_environment() {
  return {setting("TAVRIN_PYTHON_RELEASES", kDefaultPythonReleases),
          setting("TAVRIN_TORCH_CUDA_INDEX", kDefaultTorchCudaIndex),
          setting("TAVRIN_TORCH_CPU_INDEX", kDefaultTorchCpuIndex),
          setting("TAVRIN_PACKAGE_INDEX", "")};
}

// This path is both the test for an existing environment and the interpreter that runs the pip
// steps, so it must agree with the folder that the venv step is given.
fs::path environment_python(const fs::path& data_dir) {
  return data_dir / "train-env" / "bin" / "python";
}

// The "python/bin/python3" part comes from the layout inside the archive, which tar unpacks into
// "python-base". fetch_portable_python checks that it is really there.
fs::path portable_python(const fs::path& data_dir) {
  return data_dir / "python-base" / "python" / "bin" / "python3";
}

// Takes the first asset in listing order whose name fits and gives its address and checksum. That
// asset decides: if its address or digest is unusable, the call fails with that reason and does
// not look for a later one.
Result<PortablePython> pick_portable_python(std::string_view listing) {
  auto value = json::read_document(trim_unicode(listing), [](json::Reader& r) { return r.any(); });
  if (!value) return fail(ErrorKind::Invalid, std::string(kNoListing));
  // `assets` points into `value`, which must outlive the loop. The tests for an object and for the
  // key come first because operator[] would throw on another type and add a null for a missing
  // key.
  const Json* assets =
      value->is_object() && value->contains("assets") ? &(*value)["assets"] : nullptr;
  const std::string suffix = fmt::format("-{}-install_only.tar.gz", kPortableTarget);
  if (assets != nullptr && assets->is_array())
    for (const Json& asset : *assets) {
      if (!asset.is_object()) continue;
      auto name = asset.find("name");
      if (name == asset.end() || !name->is_string()) continue;
      const auto& text = name->get_ref<const std::string&>();
      // The dot after 3.12 keeps the minor version exact, and the suffix takes the whole end of
      // the name, so one ending in "install_only_stripped.tar.gz" does not fit.
      if (!text.starts_with("cpython-3.12.") || !text.ends_with(suffix)) continue;
      auto address = asset.find("browser_download_url");
      if (address == asset.end() || !address->is_string())
        return fail(ErrorKind::Invalid, std::string(kNoAddress));
      // curl is kept to https: an address of another scheme is not followed.
      if (!address->get_ref<const std::string&>().starts_with("https://"))
        return fail(ErrorKind::Invalid, std::string(kNotHttps));
      auto digest = asset.find("digest");
      if (digest == asset.end() || !digest->is_string() ||
          !digest->get_ref<const std::string&>().starts_with("sha256:"))
        return fail(ErrorKind::Invalid, std::string(kNoDigest));
      // The digest is kept without its "sha256:" mark, since fetch_portable_python compares it as
      // plain text with the hex digest of the file.
      return PortablePython{address->get<std::string>(),
                            digest->get<std::string>().substr(std::strlen("sha256:"))};
    }
  return fail(ErrorKind::NotFound, std::string(kNoAsset));
}

// Tells whoever reads "train-env.json" how far the making is. Only the running state is written
// here; how it ended is in the Result of prepare_python_env. A failed write is ignored on purpose,
// because lost progress is no reason to stop an install.
void env_progress(const fs::path& data_dir, std::int64_t started, int step,
                  std::string_view doing) {
  Json state;
  state["state"] = "running";
  state["step"] = step;
  state["of"] = 5;
  state["doing"] = std::string(doing);
  state["started"] = started;
  (void)jobs::write_json_atomic(data_dir / "train-env.json", state);
}

Result<void> run_logged(const fs::path& data_dir, const std::string& program,
                        const std::vector<std::string>& args) {
  const fs::path log = data_dir / "train-env.log";
  // Append mode puts the output of each step below the last, and the pointer closes the file on
  // every way out.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(log.c_str(), "ab"), &std::fclose);
  if (!out) return fail_os(std::strerror(errno), errno);
  const std::string head = "\n$ " + joined(program, args) + "\n";
  std::fwrite(head.data(), 1, head.size(), out.get());
  std::fflush(out.get());

  platform::SpawnOptions options;
  options.env = {"PIP_DISABLE_PIP_VERSION_CHECK=1"};
  options.input_closed = true;
  // The child's errors go into the same stream as its output, so the one read loop below copies
  // both and last_lines can find the error text in the log.
  options.error_output = platform::ErrorOutput::Output;
  options.search_path = true;
  options.own_group = true;
  auto child = platform::ChildProcess::spawn(program, args, options);
  if (!child) {
    // The same text goes to the log and to the caller, because a program that never started leaves
    // no output of its own to explain it.
    const std::string text = fmt::format("{} did not start: {}", program, child.error().message);
    std::fwrite(text.data(), 1, text.size(), out.get());
    return fail(ErrorKind::Unavailable, text);
  }
  // Copied as it comes, so that the log shows a long install as it goes.
  std::uint8_t buffer[16384];
  for (;;) {
    std::size_t got = 0;
    if (child->read_some(buffer, sizeof buffer, got) || got == 0) break;
    std::fwrite(buffer, 1, got, out.get());
    std::fflush(out.get());
  }
  // Only after the output has ended, for the reason given by the pipe: waiting first could leave
  // both sides stuck on a full one.
  const int status = child->wait();
  // Closed before last_lines opens the same file, so everything written is there to be read.
  out.reset();
  if (status == 0) return {};
  // Only the first argument is named, to keep the message short: a failed pip step reads like
  // ".../bin/python -m ended with exit code: 1: a / b / c".
  return fail(fmt::format("{} {} ended with exit code: {}: {}", program,
                          args.empty() ? std::string() : args.front(), status, last_lines(log)));
}

namespace {

// The download into `file` after the line "$ download <address> to <file>" in "train-env.log",
// its progress and its failed tries below it.
Result<void> download_logged(const fs::path& data_dir, const std::string& address,
                             const fs::path& file) {
  const fs::path log = data_dir / "train-env.log";
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(log.c_str(), "ab"), &std::fclose);
  if (!out) return fail_os(std::strerror(errno), errno);
  const std::string head = fmt::format("\n$ download {} to {}\n", address, file.string());
  std::fwrite(head.data(), 1, head.size(), out.get());
  std::fflush(out.get());
  // The coroutine only borrows the log file. run_to_end blocks until it is done, so `out` stays
  // open for the whole download.
  auto got = run_to_end(download(address, file, out.get()),
                        api::Outgoing<std::uint64_t>(std::unexpected(ended_early())));
  if (got) return {};
  const std::string text = got.error().message + "\n";
  std::fwrite(text.data(), 1, text.size(), out.get());
  return fail(got.error().kind(),
              fmt::format("the download of {} failed: {}", address, got.error().message));
}

}  // namespace

// Downloads, checks, unpacks and checks again, in that order, and returns the path of the
// interpreter. The archive is removed on each way out that follows the download, so only the
// unpacked tree stays.
Result<fs::path> fetch_portable_python(const fs::path& data_dir, const PortablePython& build) {
  const fs::path base = data_dir / "python-base";
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return fail_os(ec.message(), ec.value());
  const fs::path archive = base / "python.tar.gz";
  if (auto got = download_logged(data_dir, build.address, archive); !got) {
    fs::remove(archive, ec);
    return std::unexpected(got.error());
  }
  auto digest = jobs::file_sha256_hex(archive);
  // Nothing is unpacked before the digest agrees. A file whose digest cannot be computed is
  // treated like one that differs.
  if (!digest || *digest != build.sha256) {
    fs::remove(archive, ec);
    return fail(ErrorKind::Corrupt, std::string(kDigestDiffers));
  }
  auto unpacked = run_logged(data_dir, "tar", {"-xzf", archive.string(), "-C", base.string()});
  fs::remove(archive, ec);
  if (!unpacked) return std::unexpected(unpacked.error());
  const fs::path python = portable_python(data_dir);
  // tar may succeed on an archive with another layout, so the interpreter itself is looked for.
  // The test follows symbolic links, so a "python3" that links to a versioned binary passes.
  if (!fs::is_regular_file(python, ec))
    return fail(ErrorKind::Corrupt, std::string(kNoPortableInterpreter));
  return python;
}

// Runs the five steps in order and stops at the first that fails, returning its error. It blocks
// its thread for the whole install. The log is emptied once at the start, so it holds the steps of
// the latest making only.
Result<void> prepare_python_env(const fs::path& data_dir, std::int64_t started,
                                const EnvironmentSources& sources) {
  const fs::path log = data_dir / "train-env.log";
  { std::ofstream emptied(log, std::ios::binary | std::ios::trunc); }
  env_progress(data_dir, started, 1, "python");
  const fs::path python = environment_python(data_dir);
  std::error_code ec;
  // An environment made before is only brought up to date.
  if (!fs::is_regular_file(python, ec)) {
    std::optional<std::string> base;
    // Only the presence of the variable counts, unlike in setting(): even an empty value skips the
    // installed Pythons.
    if (std::getenv("TAVRIN_PYTHON_PORTABLE") == nullptr) base = installed_python();
    if (!base) {
      env_progress(data_dir, started, 1, "download");
      // A build unpacked by an earlier making is used again, so this way needs neither the listing
      // nor a download.
      if (fs::is_regular_file(portable_python(data_dir), ec)) {
        base = portable_python(data_dir).string();
      } else {
        auto build = newest_portable_python(sources);
        if (!build) return std::unexpected(build.error());
        auto fetched = fetch_portable_python(data_dir, *build);
        if (!fetched) return std::unexpected(fetched.error());
        base = fetched->string();
      }
    }
    env_progress(data_dir, started, 2, "environment");
    if (auto made = run_logged(data_dir, *base, {"-m", "venv", (data_dir / "train-env").string()});
        !made)
      return made;
  }
  env_progress(data_dir, started, 3, "pip");
  // pip comes first because the two installs after it run with this same pip.
  if (auto pip =
          run_logged(data_dir, python.string(),
                     with_package_index({"-m", "pip", "install", "--upgrade", "pip"}, sources));
      !pip)
    return pip;

  env_progress(data_dir, started, 4, "torch");
  // An NVIDIA driver that lists a GPU takes the CUDA wheels; one that hangs is killed at the
  // listing's limit and counts as none, so the making ends and frees the next.
  const bool cuda = count_gpus() > 0;
  // PyTorch's wheels come from an index of their own, so the package index setting has no part in
  // this step. It runs before the other packages, so that one depending on torch finds this build
  // already installed.
  if (auto torch =
          run_logged(data_dir, python.string(),
                     {"-m", "pip", "install", "torch", "torchvision", "torchaudio", "--index-url",
                      cuda ? sources.torch_cuda_index : sources.torch_cpu_index});
      !torch)
    return torch;

  env_progress(data_dir, started, 5, "packages");
  std::vector<std::string> packages{"-m", "pip", "install"};
  for (auto p : kEnvironmentPackages) packages.emplace_back(p);
  // The result of this last step is the result of the whole making.
  return run_logged(data_dir, python.string(), with_package_index(std::move(packages), sources));
}

}  // namespace tavrin::service::page::training
