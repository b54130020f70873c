// Training recipes: listing the two folders, and keeping a recipe that the checker took.
#include "tavrin/service/page/training/recipes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "tavrin/common/files.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/device/tools.hpp"
#include "tavrin/platform/this_process.hpp"
#include "tavrin/service/page/jobs/job_files.hpp"
#include "tavrin/service/page/training/worker_calls.hpp"

namespace tavrin::service::page::training {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// The part after the name's last '.', compared as it is.
bool has_toml_extension(const std::string& name) {
  // "a.b.toml" passes, while "a.TOML" and a name without a dot do not.
  const auto dot = name.rfind('.');
  return dot != std::string::npos && name.compare(dot + 1, std::string::npos, "toml") == 0;
}

// The checker's version with every character but ".", digits and ASCII letters dropped; "1" when
// it gave no text.
std::string version_part(const Json& answer) {
  const auto it = answer.find("version");
  if (it == answer.end() || !it->is_string()) return "1";
  std::string kept;
  // The result becomes part of a file name, so separators cannot get through: "1.2 beta/3" gives
  // "1.2beta3".
  for (char c : it->get_ref<const std::string&>())
    if (c == '.' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
      kept.push_back(c);
  return kept;
}

// An id that would name another folder (a separator, a drive's colon) or cut the name short (NUL)
// is no plain file name in the recipes folder.
bool plain_name_part(std::string_view id) {
  // The length 4 is given because the set itself ends in a NUL; without it the view would stop
  // before that character and a NUL in the id would pass.
  return id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// A missing key becomes null, so the reply to the page has the key either way.
Json key_or_null(const Json& answer, const char* key) {
  const auto it = answer.find(key);
  return it == answer.end() ? Json(nullptr) : *it;
}

// Two checks at once, in this process or another, never share a temporary file.
fs::path temporary_file(const fs::path& folder) {
  static std::atomic<std::uint64_t> checks{0};
  // The process id tells processes apart and the counter tells the calls within one apart, as in
  // ".new-4711-0.toml" and ".new-4711-1.toml".
  return folder / fmt::format(".new-{}-{}.toml", platform::this_process_id(), checks.fetch_add(1));
}

}  // namespace

void for_each_recipe_line(std::string_view recipe,
                          const std::function<bool(const RecipeLine&)>& each) {
  // Holds the header with its brackets, such as "[model]", and is empty for lines before the first
  // one. Like the key and value, it is a view into `recipe`, so `each` must copy what it wants to
  // keep longer.
  std::string_view section;
  while (!recipe.empty()) {
    const auto end = recipe.find('\n');
    const std::string_view line = trim_unicode(recipe.substr(0, end));
    // A last line without a newline takes all that is left, which ends the loop.
    recipe.remove_prefix(end == std::string_view::npos ? recipe.size() : end + 1);
    if (line.starts_with('[')) {
      section = line;
      continue;
    }
    // The first '=' divides the line, so "a = b=c" gives "a" and "b=c". This is no full TOML
    // reader: quotes stay on the value and a trailing comment stays part of it.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!each({section, trim_unicode(line.substr(0, eq)), trim_unicode(line.substr(eq + 1))}))
      return;
  }
}

std::string_view without_quotes(std::string_view value) {
  while (value.starts_with('"')) value.remove_prefix(1);
  while (value.ends_with('"')) value.remove_suffix(1);
  return value;
}

fs::path recipes_folder(const fs::path& data_dir) { return data_dir / "training" / "recipes"; }

Json list_recipe_files(const fs::path& folder, bool own) {
  std::vector<fs::path> files;
  std::error_code ec;
  // A missing or unreadable folder sets `ec` and gives an empty list, not an error, so a computer
  // without own recipes needs no special case.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (has_toml_extension(name)) files.push_back(it->path());
  }
  // The order of a directory walk is not fixed; sorting by the path's own characters gives the
  // page a steady one.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  Json entries = Json::array();
  for (const auto& path : files) {
    const std::string name = path.filename().string();
    // Names and texts go into JSON, which must be UTF-8; one bad file is left out so that it does
    // not spoil the whole list.
    if (!is_valid_utf8(name)) continue;
    auto text = read_text_file(path, jobs::kJobFileMost);
    if (!text || !is_valid_utf8(*text)) continue;
    entries.push_back(Json{{"file", name}, {"own", own}, {"text", std::move(*text)}});
  }
  return entries;
}

// Writes the text to a temporary file, has the checker read it there, and renames it only when it
// was accepted, so the final name never holds an unchecked recipe.
Result<KeptRecipe> keep_recipe(const fs::path& data_dir, std::string_view text) {
  if (!device::find_worker_code())
    return fail(ErrorKind::Unavailable, std::string(jobs::kNotInstalled));
  const fs::path folder = recipes_folder(data_dir);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail_os(ec.message(), ec.value());
  // It lies in the recipes folder itself, so the later rename stays within one file system.
  const fs::path temporary = temporary_file(folder);
  if (auto written = write_file_atomic(temporary, text); !written)
    return fail(written.error().message);
  auto drop = [&temporary] {
    std::error_code ignored;
    fs::remove(temporary, ignored);
  };

  // Stays null when the checker did not run or gave no readable answer, which then counts as a
  // refusal with the general message.
  Json answer = nullptr;
  if (auto ran = recipe_check_call(data_dir, temporary))
    if (auto value = jobs::whole_output_answer(*ran)) answer = std::move(*value);
  const bool ok = answer.is_object() && answer.contains("ok") && answer["ok"] == true;
  std::string id = "own";
  if (ok)
    if (const auto it = answer.find("id"); it != answer.end() && it->is_string())
      id = it->get<std::string>();
  if (!ok || !plain_name_part(id)) {
    drop();
    std::string message(kWorkerCouldNotRead);
    // The checker's own words are used only when it refused. An accepted recipe whose id is no
    // plain name gets the general message.
    if (!ok && answer.is_object())
      if (const auto it = answer.find("error"); it != answer.end() && it->is_string())
        message = it->get<std::string>();
    return fail(ErrorKind::Invalid, std::move(message));
  }
  // An id "lora" with version "1.2" gives "lora-1.2.toml". The same id and version give the same
  // name, and the rename then replaces the earlier file.
  const std::string name = id + "-" + version_part(answer) + ".toml";
  fs::rename(temporary, folder / name, ec);
  if (ec) {
    drop();
    return fail_os(ec.message(), ec.value());
  }
  // The id and version are passed on as the checker gave them: without an id the file is named
  // "own-..." while the returned id is null.
  return KeptRecipe{name, key_or_null(answer, "id"), key_or_null(answer, "version")};
}

}  // namespace tavrin::service::page::training
