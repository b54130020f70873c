// Exports and publishes of training runs: their starts, their workers and their records.
#include "tavrin/service/page/training/version_workers.hpp"

#include <fmt/format.h>

#include <array>

#include "tavrin/common/time.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/device/host.hpp"
#include "tavrin/platform/file.hpp"
#include "tavrin/service/page/jobs/job_files.hpp"
#include "tavrin/service/page/jobs/job_reader.hpp"
#include "tavrin/service/page/jobs/job_start.hpp"
#include "tavrin/service/page/jobs/worker_start.hpp"
#include "tavrin/service/page/training/run_folder.hpp"

namespace tavrin::service::page::training {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Starts a run's export or publish as a worker process and keeps its progress in a JSON record in
// the run folder. A start reserves the key "action:id", checks what the action needs, and leaves
// run_worker to launch the process and hand it to a job reader, whose callbacks turn the worker's
// lines into the record. keys_ holds the key until the process is entered in processes_, which
// holds it from then on, so a run has at most one worker of each action. Reading a record compares
// its "running" with those two holders.
constexpr std::array<std::string_view, 7> kExportable{"stt",     "read",     "image",    "detect",
                                                      "segment", "classify", "embedding"};

bool ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The next code point of UTF-8 text (a bad byte counts as one character of its own).
char32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto b = static_cast<unsigned char>(text[at]);
  // The high bits of the first byte give the length: 110 means two bytes, 1110 three and 11110
  // four. A stray continuation byte stands alone.
  const std::size_t n = b < 0x80         ? 1
                        : (b >> 5) == 6  ? 2
                        : (b >> 4) == 14 ? 3
                        : (b >> 3) == 30 ? 4
                                         : 1;
  // A sequence cut short by the end of the text uses up one byte only, so nothing past the end is
  // read and the caller's loop still moves on.
  if (at + n > text.size()) {
    ++at;
    return 0xFFFD;
  }
  // The mask strips the length bits, leaving five of them for two bytes. C4 B0 gives 4, then 4 *
  // 64 + 0x30 = 0x130.
  char32_t c = n == 1 ? b : b & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i)
    c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  at += n;
  return c;
}

bool record_running(const Json& record) {
  if (!record.is_object()) return false;
  auto state = record.find("state");
  return state != record.end() && state->is_string() && *state == "running";
}

}  // namespace

// Turns free text into lower-case ASCII letters and digits joined by single dashes: " My Model,
// v2! " gives "my-model-v2". Text without a letter or digit gives an empty name, which both starts
// refuse.
std::string version_name(std::string_view text) {
  text = trim_unicode(text);
  // Lower case leaves every character that is not an ASCII letter or digit outside those, but for
  // the Kelvin sign, which lowers to 'k', and the dotted capital I, which lowers to 'i' and a
  // combining dot.
  std::string spelled;
  for (std::size_t at = 0; at < text.size();) {
    const char32_t c = next_code_point(text, at);
    if (c == 0x212A) {
      spelled += 'k';
    } else if (c == 0x130) {
      spelled += "i-";
    } else if (ascii_alnum(c)) {
      spelled += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    } else {
      spelled += '-';
    }
  }
  std::string name;
  std::size_t from = 0;
  while (from < spelled.size()) {
    // For the last piece find gives npos, which min brings down to the size; `from` then lands
    // past the end and stops the loop.
    const auto end = std::min(spelled.find('-', from), spelled.size());
    if (end > from) {
      if (!name.empty()) name += '-';
      name.append(spelled, from, end - from);
    }
    from = end + 1;
  }
  // The name is plain ASCII by now, so cutting at 48 bytes cannot split a character.
  if (name.size() > 48) name.resize(48);
  return name;
}

// Unsupported widths become 4 and are not refused: 7 gives 4, and so does the 0 of a body without
// "bits".
unsigned publish_bits(unsigned asked) {
  return asked == 5 || asked == 6 || asked == 8 || asked == 16 ? asked : 4;
}

bool VersionWorkers::reserve(const std::string& key) {
  // The insert must come before the look at processes_. run_worker enters the process before it
  // erases the key, so once this insert succeeds, an earlier worker still running is already
  // visible there.
  if (!keys_.insert(key)) return false;
  // A worker already entered holds the key too.
  if (processes_.contains(key)) {
    keys_.erase(key);
    return false;
  }
  return true;
}

bool VersionWorkers::held(const std::string& key) const {
  // keys_ is asked first, since a key moves from keys_ to processes_; the other order could miss
  // it in the middle of that move.
  return keys_.contains(key) || processes_.contains(key);
}

// Serves both actions, with `which` naming the log in the failure text. A "stage" line updates the
// stage, "done" settles the record, and other events go to failed_line.
jobs::ReaderRow export_reader(std::string which) {
  jobs::ReaderRow row;
  row.on_line = [](Json& s, const jobs::WorkerLine& l) {
    if (l.event == "stage") {
      jobs::copy_members(s, l.value, {"stage"});
    } else if (l.event == "done") {
      s["state"] = "done";
      jobs::copy_members(s, l.value, {"path", "bytes"});
      if (l.value.contains("format")) s["format"] = l.value["format"];
    } else {
      return jobs::failed_line(s, l, false);
    }
    return true;
  };
  row.at_end = [which = std::move(which)](Json& s, std::int64_t now) {
    // Output that ends without a settling line would leave the record "running" for good, so it
    // becomes "failed" here. A state settled earlier is kept and only gains its end time.
    if (jobs::state_is(s, "running")) {
      s["state"] = "failed";
      s["why"] = std::string(jobs::kStoppedEarly) + "; its words are in " + which + ".log";
    }
    s["ended"] = now;
    return true;
  };
  return row;
}

std::optional<std::string> VersionWorkers::start_export(const std::string& id, const fs::path& run,
                                                        std::string_view requested) {
  const std::string key = "export:" + id;
  if (!reserve(key)) return std::string(kExportGoing);
  // Once the key is reserved, a refusal has to go through here. A plain return would keep the key,
  // and later exports of this run would be answered with kExportGoing.
  auto refuse = [&](std::string text) {
    keys_.erase(key);
    return std::optional<std::string>(std::move(text));
  };
  const std::string kind = recipe_kind(run);
  // An empty kind is refused too, with the text "a run's model is not taken out as a file here".
  if (std::find(kExportable.begin(), kExportable.end(), kind) == kExportable.end())
    return refuse(fmt::format("a {} model is not taken out as a file here",
                              kind.empty() ? std::string("run's") : kind));
  const auto checkpoint = latest_checkpoint(run);
  if (!checkpoint) return refuse(std::string(kNoCheckpoint));
  const std::string name = version_name(requested);
  if (name.empty()) return refuse(std::string(kNameTheVersion));
  Json record;
  record["state"] = "running";
  record["stage"] = "export";
  record["kind"] = kind;
  record["name"] = name;
  return run_worker(
      key, "export", id, run,
      {"export", *checkpoint, "--kind", kind, "--out", (run / "exported").string(), "--name", name},
      std::move(record));
}

std::optional<std::string> VersionWorkers::start_publish(const std::string& id, const fs::path& run,
                                                         std::string_view requested,
                                                         unsigned asked) {
  const std::string key = "publish:" + id;
  if (!reserve(key)) return std::string(kPublishGoing);
  auto refuse = [&](std::string text) {
    keys_.erase(key);
    return std::optional<std::string>(std::move(text));
  };
  const Json described = jobs::read_json_file(run / "run.json");
  std::string base;
  if (described.is_object())
    if (auto b = described.find("base"); b != described.end() && b->is_string()) base = *b;
  // A publish needs the base model named in run.json, where an export goes by the recipe's kind.
  if (base.empty()) return refuse(std::string(kNoBaseModel));
  const auto checkpoint = latest_checkpoint(run);
  if (!checkpoint) return refuse(std::string(kNoCheckpoint));
  const std::string name = version_name(requested);
  if (name.empty()) return refuse(std::string(kNameTheVersion));
  // Settled before the record is filled, so the record and the worker's "--bits" agree.
  const unsigned bits = publish_bits(asked);
  Json record;
  record["state"] = "running";
  record["stage"] = "join";
  record["bits"] = bits;
  record["name"] = name;
  return run_worker(key, "publish", id, run,
                    {"run", *checkpoint, "--base", base, "--out", (run / "published").string(),
                     "--name", name, "--bits", std::to_string(bits)},
                    std::move(record));
}

std::optional<std::string> VersionWorkers::run_worker(const std::string& key,
                                                      std::string_view action,
                                                      const std::string& id, const fs::path& run,
                                                      std::vector<std::string> args, Json record) {
  const fs::path log = run / (std::string(action) + ".log");
  {
    // Empties the log of an earlier attempt and closes it again before the worker is given the
    // same path. A log that cannot be opened is refused here, before a process exists.
    auto made =
        platform::File::open(log, platform::FileAccess::Write, platform::FileCreation::Truncate);
    if (!made) {
      keys_.erase(key);
      return made.error().message;
    }
  }
  // Both actions run the "publish" module; the first argument, "export" or "run", tells them
  // apart.
  auto process = jobs::start_worker(jobs::WorkerStart{data_dir_, "publish", std::move(args), run,
                                                      jobs::WorkerInput::StopOnClose, log});
  if (!process) {
    keys_.erase(key);
    return fmt::format("the worker did not start: {}", process.error().message);
  }
  record["started"] = std::max<std::int64_t>(0, now_unix_ms());
  // A copy for the failure path below, because the record itself is moved into the job.
  Json failed = record;
  // From here the worker's entry holds the key, until the reader takes it out at the output's
  // end, before the record's last write.
  jobs::StartedJob job{
      .process = std::move(*process),
      .row = export_reader(std::string(action)),
      .state = std::move(record),
      .state_file = run / (std::string(action) + ".json"),
      // The reader holds the workers' table, and with it this object, until the output's end,
      // though the routes that made it (and the node) may be gone by that time.
      .list = std::shared_ptr<jobs::RunningJobs>(weak_from_this().lock(), &processes_),
      .id = key,
      .record = device::WorkerRecord{id, log, std::nullopt, std::string(action), 0}};
  auto started = jobs::start_job(std::move(job));
  // Released only after start_job has returned, so the key is not free between the reservation and
  // the worker's entry.
  keys_.erase(key);
  if (started) return std::nullopt;
  // Nothing would settle the record: it says why.
  failed["state"] = "failed";
  failed["why"] = started.error().message;
  (void)jobs::write_json_atomic(run / (std::string(action) + ".json"), failed);
  // Not a refusal: the caller learns of the failure from the record just written.
  return std::nullopt;
}

Json VersionWorkers::read_record(std::string_view action, std::string_view id,
                                 const fs::path& run) const {
  Json record = jobs::read_json_file(run / (std::string(action) + ".json"));
  // A "running" record whose key nobody holds has no worker left to finish it. The change is made
  // in the returned copy only; the file stays as it was.
  if (record_running(record) && !held(fmt::format("{}:{}", action, id))) {
    record["state"] = "failed";
    record["why"] = kStoppedWhileVersioned;
  }
  return record;
}

Json VersionWorkers::read_export_record(std::string_view id) const {
  Json record = read_record("export", id, runs_folder(data_dir_) / id);
  if (!record.is_object()) return record;
  auto path = record.find("path");
  if (path == record.end() || !path->is_string()) return record;
  const fs::path result = fs::path(path->get<std::string>()).lexically_normal();
  const fs::path relative = result.lexically_relative(data_dir_.lexically_normal());
  // "file" is added only for an absolute path inside the data folder: with data "/d",
  // "/d/runs/r/exported/v" gives "runs/r/exported/v". Otherwise the record is returned without it.
  if (!result.is_absolute() || relative.empty() || *relative.begin() == "..") return record;
  record["file"] = relative.generic_string();
  return record;
}

}  // namespace tavrin::service::page::training
