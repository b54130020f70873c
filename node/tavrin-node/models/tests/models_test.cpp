/*
 * Tests the models folder and its moves, the names, features and styles records, and the catalog
 * search. The folder tests work on real files in temporary folders and pass in lists of disks
 * where free space matters. The record tests go from the rules alone, through parsing, to the
 * files with their cache and changes from several threads. Most expected errors are compared as
 * whole texts, so rewording a message means changing it here too.
 */
#include <gtest/gtest.h>
// stat tells which file system holds a folder, to find a second one for a move.
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "tavrin/common/files.hpp"
#include "tavrin/common/json_testing.hpp"
#include "tavrin/models/catalog.hpp"
#include "tavrin/models/model_names.hpp"
#include "tavrin/models/models_folder.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::models {
namespace {
namespace fs = std::filesystem;

using test_support::TempFolder;

// The stream is a temporary, so the file is flushed and closed by the end of the statement and the
// next line can read it.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// A file that cannot be read gives a text no test expects, so the comparison fails with a readable
// message.
std::string get(const fs::path& p) { return read_text_file(p, 1 << 20).value_or("<missing>"); }

TEST(ModelsFolder, FolderFilesAndPaths) {
  TempFolder d;
  EXPECT_EQ(models_dir(d.path), d.path / "models");
  put(d.path / "models.dir", "  /srv/models\n");
  EXPECT_EQ(models_dir(d.path), fs::path("/srv/models"));
  // A relative path in models.dir is ignored and the default folder is used.
  put(d.path / "models.dir", "models2");
  EXPECT_EQ(models_dir(d.path), d.path / "models");
  EXPECT_TRUE(same_path("/a/b/", "/a//b"));
  EXPECT_TRUE(path_inside("/a/b/c", "/a/b"));
  EXPECT_FALSE(path_inside("/a/models2", "/a/models"));
  // The free bytes serve as labels here: they tell which entry was chosen.
  std::vector<Disk> disks{{"/", 1}, {"/mnt/x", 2}, {"/mnt", 3}, {"/mnt/x/", 4}};
  EXPECT_EQ(disk_of_path(disks, "/mnt/x/y/z")->free_bytes, 4u);  // longest, later wins a tie
  // /mnt/xy only shares letters with /mnt/x, so /mnt is the deepest mount that holds it.
  EXPECT_EQ(disk_of_path(disks, "/mnt/xy")->free_bytes, 3u);
  EXPECT_FALSE(disk_of_path({{"/mnt", 1}}, "/srv"));
  put(d.path / "f" / "a", std::string(100, 'a'));
  put(d.path / "f" / "sub" / "b", std::string(50, 'b'));
  fs::create_symlink("/usr", d.path / "f" / "link");
  // 100 and 50 bytes for the files, one of them in a subfolder, and 4 for the link, whose size is
  // the length of the text "/usr".
  EXPECT_EQ(folder_size(d.path / "f"), 150u + 4u);  // the link counts as itself, not as /usr
  EXPECT_EQ(folder_size(d.path / "none"), 0u);
}

TEST(ModelsFolder, RequestsAreCheckedThenRecorded) {
  TempFolder d;
  fs::path data = d.path / "data";
  // The 3000 bytes are the size that the free space figures further down are built on.
  put(data / "models" / "blob", std::string(3000, 'x'));
  struct Case {
    fs::path requested;
    std::string want;  // "" for success
  };
  // With one disk for both folders the room is not checked, so a single free byte is enough.
  std::vector<Disk> one_disk{{"/", 1}};
  for (const auto& c : std::vector<Case>{
           {"models2", "name a whole folder, from its disk"},
           {data / "models" / "sub", "a folder inside the models' own cannot hold them"},
           {data / "models2", ""}}) {
    auto r = request_models_move(data, c.requested, one_disk);
    EXPECT_EQ(r ? "" : r.error().message, c.want) << c.requested;
  }
  EXPECT_EQ(get(data / "models.move"), (data / "models2").string());
  // The write probe is gone, and the refused folder inside the models was never made.
  EXPECT_FALSE(fs::exists(data / "models2" / ".tavrin-write-check"));
  EXPECT_FALSE(fs::exists(data / "models" / "sub"));
  // The current folder cancels the pending move.
  EXPECT_TRUE(request_models_move(data, data / "models" / "", one_disk));
  // The request ended in a slash and was still recognised as the current folder.
  EXPECT_FALSE(fs::exists(data / "models.move"));
  put(d.path / "full" / "x", "x");
  EXPECT_EQ(request_models_move(data, d.path / "full", one_disk).error().message,
            "the folder is not empty: choose an empty one, or a new one");
  // Another disk must have room for the models and 2 GiB; any part of a gigabyte counts as one.
  std::vector<Disk> two{{"/", 1ull << 40}, {d.path / "other", kMoveMargin + 2999}};
  // One byte short of the 3000 needed beyond the margin. The free space rounds down to 2 GB, while
  // the need rounds up to 1 GB plus 2.
  EXPECT_EQ(request_models_move(data, d.path / "other" / "m", two).error().message,
            "that disk has 2 GB free and the models need 3 GB");
  // An exact fit is enough. The refused request above left the folder behind, made but empty, so
  // asking for it again passes the check for entries.
  two[1].free_bytes = kMoveMargin + 3000;
  EXPECT_TRUE(request_models_move(data, d.path / "other" / "m", two));
}

TEST(ModelsFolder, TheMoveHappensAtTheNextOpen) {
  TempFolder d;
  fs::path data = d.path / "data";
  {
    auto s = open_model_store(data);
    ASSERT_TRUE(s) << s.error().message;
    // The tag is a marker: finding it after the move shows that the store itself came along and
    // was not created anew.
    ASSERT_TRUE(s->store->set_tag("model/a", store::Hash{}));
    // The store is closed before its folder is moved.
    store::close_model_store(*s);
  }
  // A target that someone filled before the restart: the move fails and is not tried again.
  put(d.path / "taken" / "x", "x");
  // Written directly, without the checks of a request, which would have refused a filled folder.
  ASSERT_TRUE(write_models_move(data, d.path / "taken"));
  auto r = finish_models_move(data);
  EXPECT_EQ(r.error().message,
            (d.path / "taken").string() + " is not empty: the models stay where they are");
  {
    // finish_models_move left models.move in place when it failed. This open meets the same
    // refusal, drops the request and opens the store where it was.
    auto s = open_model_store(data);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_FALSE(fs::exists(data / "models.move"));
    EXPECT_EQ(s->folder, data / "models");
    store::close_model_store(*s);
  }
  ASSERT_TRUE(write_models_move(data, d.path / "new" / "models"));
  {
    auto s = open_model_store(data);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->folder, d.path / "new" / "models");
    // The tag set before the move is still there.
    EXPECT_EQ(store::list_model_tags(*s)->size(), 1u);
    store::close_model_store(*s);
  }
  EXPECT_EQ(get(data / "models.dir"), (d.path / "new" / "models").string());
  EXPECT_FALSE(fs::exists(data / "models"));
  // With no old folder there is only the new name to record.
  ASSERT_TRUE(write_models_move(data, d.path / "empty"));
  // Removes the folder now in use, so the pending move finds nothing to rename.
  fs::remove_all(d.path / "new");
  ASSERT_TRUE(finish_models_move(data));
  // Only the name was recorded; the move did not have to create the folder.
  EXPECT_EQ(models_dir(data), d.path / "empty");
}

TEST(ModelsFolder, AMoveToAnotherDiskCopiesThenSwitchesThenDeletes) {
  // Needs a second file system, because within one the rename succeeds and the copy is never
  // reached.
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no second file system at /dev/shm";
  TempFolder d, other("/dev/shm");
  struct stat a{}, b{};
  ::stat(d.path.c_str(), &a);
  ::stat(other.path.c_str(), &b);
  // Equal device numbers mean one file system, where this test would pass without testing the
  // copy.
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system";
  fs::path data = d.path / "data";
  // The file lies one folder down, so the copy has to descend to bring it along.
  put(data / "models" / "data" / "x.data", "bytes");
  ASSERT_TRUE(write_models_move(data, other.path / "models"));
  ASSERT_TRUE(finish_models_move(data));
  EXPECT_EQ(get(other.path / "models" / "data" / "x.data"), "bytes");
  EXPECT_EQ(models_dir(data), other.path / "models");
  EXPECT_FALSE(fs::exists(data / "models"));
  // With models.move gone, the next open has no move left to do.
  EXPECT_FALSE(fs::exists(data / "models.move"));
}

TEST(ModelNames, ChecksRefuseTheFirstBrokenRule) {
  // Gives the refusal text, or an empty string when the names are accepted.
  auto names_msg = [](std::vector<Name> ns) {
    auto r = check_names({ns, Unknown::Main});
    return r.value_or("");
  };
  // Names are compared without regard to case, and the message shows the later spelling.
  EXPECT_EQ(names_msg({{"Qwen", "a"}, {"qwen", "b"}}), "«qwen» is given twice");
  EXPECT_EQ(names_msg({{std::string(64, 'a'), "m"}}), "");
  EXPECT_EQ(names_msg({{std::string(65, 'a'), "m"}}),
            "«" + std::string(65, 'a') + "» is not a name: 1 to 64 letters, digits and . _ - : /");
  EXPECT_EQ(names_msg({{"", "m"}}), "«» is not a name: 1 to 64 letters, digits and . _ - : /");
  EXPECT_EQ(names_msg({{"a b", "m"}}),
            "«a b» is not a name: 1 to 64 letters, digits and . _ - : /");
  EXPECT_EQ(names_msg({{"a", std::string(200, 'm')}}), "");
  EXPECT_EQ(names_msg({{"a", std::string(201, 'm')}}), "«a» stands for no model");
  // U+3000 is the wide space of East Asian text; a model made of nothing but white space counts as
  // none.
  EXPECT_EQ(names_msg({{"a", " \t\u3000"}}), "«a» stands for no model");
  // These names are bad as well as too many, which shows that the count is checked before any
  // single name.
  EXPECT_EQ(names_msg(std::vector<Name>(201, Name{"bad name", ""})), "at most 200 names");

  auto style_msg = [](Style s) { return check_style(s).value_or(""); };
  EXPECT_EQ(style_msg({.temperature = 2.0f}), "");
  EXPECT_EQ(style_msg({.temperature = 2.01f}), "creativity is 0 to 2");
  EXPECT_EQ(style_msg({.temperature = -0.1f}), "creativity is 0 to 2");
  // NaN is neither below 0 nor above 2, so a check written as those two comparisons would let it
  // through.
  EXPECT_EQ(style_msg({.temperature = std::nanf("")}), "creativity is 0 to 2");
  EXPECT_EQ(style_msg({.max_tokens = 0}), "an answer may be one token long at least");
  EXPECT_EQ(style_msg({.stop = std::vector<std::string>(8, std::string(64, 's'))}), "");
  EXPECT_EQ(style_msg({.stop = std::vector<std::string>(9, "s")}),
            "at most 8 stop words, each 1 to 64 characters");
  EXPECT_EQ(style_msg({.stop = {""}}), "at most 8 stop words, each 1 to 64 characters");
  EXPECT_EQ(style_msg({.instruction = std::string(8000, 'i')}), "");
  EXPECT_EQ(style_msg({.instruction = std::string(8001, 'i')}),
            "the standing instruction is at most 8000 characters");
  // With two rules broken, the temperature is the one reported.
  EXPECT_EQ(style_msg({.temperature = 3.0f, .max_tokens = 0}), "creativity is 0 to 2");
  for (std::uint32_t mb : {0u, 65u})
    EXPECT_EQ(check_features({.request_mb = mb}), "a request may be 1 to 64 MB");
  for (std::uint32_t mb : {1u, 64u}) EXPECT_FALSE(check_features({.request_mb = mb}));
}

// The records of the three files and of the three bodies, by the rules of the node's records: an
// object or the array of the values in key order, and a refusal that names what was wrong.
TEST(ModelNames, StrictReading) {
  // A text that was read after all gives "(read)", so a refusal that did not happen shows up as a
  // mismatch in the table below.
  auto why = [](const auto& read) {
    return read ? std::string("(read)") : json::bare(read.error().message);
  };
  const ModelNames refuse_ab{{{"a", "b"}}, Unknown::Refuse};
  // An empty object and an empty array both give the defaults.
  EXPECT_EQ(parse_model_names("{}"), ModelNames{});
  EXPECT_EQ(parse_model_names(" [] "), ModelNames{});
  // Fields the record does not know, here "x" and "other", are skipped.
  EXPECT_EQ(parse_model_names(
                R"({"names":[{"name":"a","model":"b","x":1}],"unknown":"refuse","other":[[{}]]})"),
            refuse_ab);
  // The same value in array form, with the variant written as an object holding null.
  EXPECT_EQ(parse_model_names(R"([[["a","b"]],{"refuse":null}])"), refuse_ab);
  EXPECT_EQ(parse_features("[]"), Features{});
  EXPECT_EQ(parse_features("[false]"), Features{.stream = false});
  // Parsing accepts 0 although check_features refuses it: reading a value and judging its range
  // are separate steps.
  EXPECT_EQ(parse_features(R"({"tools":false,"request_mb":0})"),
            (Features{.tools = false, .request_mb = 0}));
  EXPECT_EQ(parse_style(R"({"temperature":null,"max_tokens":null})"), Style{});
  EXPECT_EQ(
      parse_style(R"([1,20,["x"],"be brief"])"),
      (Style{.temperature = 1.0f, .max_tokens = 20, .stop = {"x"}, .instruction = "be brief"}));
  // Too large for a float, the number becomes infinity here; it is left to check_style to refuse
  // what is above 2.
  EXPECT_EQ(parse_style(R"({"temperature":1e300})")->temperature,
            std::numeric_limits<float>::infinity());
  // In a map the later of two equal keys wins, while a field given twice in a record is refused,
  // as the first row of the table below shows.
  EXPECT_EQ(parse_style_map(R"({"m":{"max_tokens":1},"m":{"max_tokens":2}})"),
            (StyleMap{{"m", Style{.max_tokens = 2}}}));
  // A style left out and a style of null read the same; put_model_style takes that as removal.
  EXPECT_EQ(parse_one_style(R"({"model":"m"})")->style, std::nullopt);
  EXPECT_EQ(parse_one_style(R"(["m",null])")->style, std::nullopt);
  EXPECT_EQ(parse_one_style(R"(["m",{"stop":["."]}])")->style, (Style{.stop = {"."}}));
  // The float is written in its short form. Widened to double first, 0.7f would print as
  // 0.699999988079071.
  EXPECT_EQ(to_json(Style{.temperature = 0.7f}).dump(),
            R"({"temperature":0.7,"max_tokens":null,"stop":[],"instruction":""})");
  EXPECT_EQ(
      json::to_json(OneStyle{"m", Style{.temperature = 0.7f}}),
      R"({"model":"m","style":{"temperature":0.7,"max_tokens":null,"stop":[],"instruction":""}})");

  // Pairs of the message received and the message wanted. The numbers sit at the edges of the
  // type: 4294967296 is one more than a u32 can hold, and -1 is one less.
  const std::pair<std::string, std::string> refused[] = {
      {why(parse_model_names(R"({"unknown":"main","unknown":"refuse"})")),
       "duplicate field `unknown`"},
      {why(parse_model_names(R"({"unknown":"Refuse"})")),
       "unknown variant `Refuse`, expected `main` or `refuse`"},
      {why(parse_model_names(R"({"unknown":{"refuse":1}})")),
       "invalid type: integer `1`, expected unit"},
      {why(parse_model_names(R"({"names":[{"name":"a"}]})")), "missing field `model`"},
      {why(parse_model_names(R"({"names":[3]})")),
       "invalid type: integer `3`, expected struct Name"},
      {why(parse_model_names(R"({"names":null})")), "invalid type: null, expected a sequence"},
      {why(parse_model_names(R"({} {})")), "trailing characters"},
      {why(parse_model_names(R"([[],"main",1])")), "trailing characters"},
      {why(parse_model_names("5")), "invalid type: integer `5`, expected struct ModelNames"},
      {why(parse_features(R"({"request_mb":8.5})")),
       "invalid type: floating point `8.5`, expected u32"},
      {why(parse_features(R"({"request_mb":-1})")), "invalid value: integer `-1`, expected u32"},
      {why(parse_features(R"({"request_mb":4294967296})")),
       "invalid value: integer `4294967296`, expected u32"},
      {why(parse_features(R"({"stream":1})")), "invalid type: integer `1`, expected a boolean"},
      {why(parse_style(R"("cold")")), "invalid type: string \"cold\", expected struct Style"},
      {why(parse_style(R"({"stop":null})")), "invalid type: null, expected a sequence"},
      {why(parse_style(R"({"temperature":"warm"})")),
       "invalid type: string \"warm\", expected f64"},
      {why(parse_style_map(R"({"m":"cold"})")),
       "invalid type: string \"cold\", expected struct Style"},
      {why(parse_one_style("{}")), "missing field `model`"},
      {why(parse_one_style(R"({"style":{}})")), "missing field `model`"},
      {why(parse_one_style(R"(["m"])")),
       "invalid length 1, expected struct OneStyle with 2 elements"},
      {why(parse_one_style(R"(["m",null,1])")), "trailing characters"},
  };
  for (const auto& [got, want] : refused) EXPECT_EQ(got, want);
}

TEST(ModelNames, FilesCachesAndChanges) {
  TempFolder d;
  fs::path data = d.path / "data";
  // The data folder does not exist yet, and reading gives the defaults instead of an error.
  EXPECT_EQ(load_model_names(data), ModelNames{});
  EXPECT_FALSE(names_kept(data));

  // Files read as their defaults when refused: the whole names and features, a style alone.
  TempFolder e;
  // Each file has one broken rule: a name with a space, a request size above 64, and a style whose
  // answers may hold no tokens.
  put(e.path / "model-names.json", R"({"names":[{"name":"a b","model":"m"}]})");
  put(e.path / "api-features.json", R"({"stream":false,"request_mb":100})");
  put(e.path / "model-styles.json", R"({"good":{"temperature":1},"bad":{"max_tokens":0}})");
  EXPECT_EQ(load_model_names(e.path), ModelNames{});
  // The file is there, so names count as kept even though its content was refused.
  EXPECT_TRUE(names_kept(e.path));
  // The valid stream setting is lost along with the bad size, because features are accepted or
  // refused as a whole.
  EXPECT_EQ(load_api_features(e.path), Features{});
  // Styles are judged one by one, so only the bad one is dropped.
  EXPECT_EQ(load_model_styles(e.path).size(), 1u);
  EXPECT_EQ(style_for_model(e.path, "GOOD").temperature, 1.0f);
  EXPECT_EQ(style_for_model(e.path, "none"), Style{});

  auto stored = put_model_names(data, {{{"  fast ", " qwen3 "}}, Unknown::Refuse});
  ASSERT_TRUE(stored);
  // Both the name and the model are stored without the spaces around them.
  EXPECT_EQ(stored->names[0], (Name{"fast", "qwen3"}));
  EXPECT_TRUE(names_kept(data));
  EXPECT_EQ(get(data / "model-names.json"),
            "{\n  \"names\": [\n    {\n      \"name\": \"fast\",\n      \"model\": \"qwen3\"\n    "
            "}\n  ],\n  \"unknown\": \"refuse\"\n}");
  // From the cache afterwards: an edit by other means is not seen.
  put(data / "model-names.json", "{}");
  // The file now holds no names, yet the one stored before is still returned.
  EXPECT_EQ(load_model_names(data).names.size(), 1u);
  auto refused = put_model_names(data, {{{"a", "x"}, {"A", "y"}}, Unknown::Main});
  EXPECT_EQ(refused.error().status, 400);
  EXPECT_EQ(refused.error().message, "«A» is given twice");

  EXPECT_EQ(put_api_features(data, {.request_mb = 65}).error().message,
            "a request may be 1 to 64 MB");
  ASSERT_TRUE(put_api_features(data, {.json = false}));
  EXPECT_EQ(load_api_features(data), (Features{.json = false}));

  ASSERT_TRUE(put_model_style(data, {"qwen", Style{.max_tokens = 5}}));
  auto replaced = put_model_style(data, {" QWEN ", Style{.max_tokens = 6}});
  ASSERT_TRUE(replaced);
  ASSERT_EQ(replaced->size(), 1u);
  // The style of "qwen" was replaced, not joined by a second one, and the key takes the newest
  // spelling without its spaces.
  EXPECT_EQ(replaced->begin()->first, "QWEN");
  EXPECT_EQ(style_for_model(data, "Qwen").max_tokens, 6u);
  EXPECT_EQ(put_model_style(data, {"x", Style{.temperature = 9}}).error().message,
            "creativity is 0 to 2");
  EXPECT_EQ(put_model_style(data, {"  ", Style{}}).error().message, "name the model");
  // No style means remove, and here too the case of the name does not matter.
  EXPECT_TRUE(put_model_style(data, {"Qwen", std::nullopt})->empty());

  // Changes at the same time never lose each other.
  std::vector<std::thread> ts;
  // Eight threads each add a style to the same file. If one read the map before another had
  // written it, its write would drop the other's entry and fewer than eight would remain.
  for (int i = 0; i < 8; ++i)
    ts.emplace_back(
        [&, i] { (void)put_model_style(data, {"m" + std::to_string(i), Style{.max_tokens = 1}}); });
  for (auto& t : ts) t.join();
  // Checked both through the loader, which may answer from its cache, and in the file itself.
  EXPECT_EQ(load_model_styles(data).size(), 8u);
  EXPECT_EQ(parse_style_map(get(data / "model-styles.json"))->size(), 8u);
}

TEST(Catalog, FindsTheOneModelMeant) {
  // The wanted text is either the repository and file joined by a space or the refusal.
  struct Case {
    std::string text, quant, want;
  };
  // Covers text that fits several models, none, or exactly one. It also covers a whole repository
  // name in other case, a quant in lower case, a quant the model lacks, and a quant split over
  // several files, which is refused because the store takes one.
  for (const auto& c : std::vector<Case>{
           {"kimi", "Q4_K_M",
            "Kimi K2 Instruct 0905 Q4_K_M comes in 13 files and the store takes one: download "
            "them, join them with "
            "llama-gguf-split --merge, then add the file"},
           {"qwen3", "Q4_K_M", "qwen3 names no one model of the catalog"},
           {"qwen3 30b", "Q8_0",
            "unsloth/Qwen3-30B-A3B-Instruct-2507-GGUF Qwen3-30B-A3B-Instruct-2507-Q8_0.gguf"},
           {"qwen3-coder-30b-a3b-instruct", "q8_0",
            "unsloth/Qwen3-Coder-30B-A3B-Instruct-GGUF Qwen3-Coder-30B-A3B-Instruct-Q8_0.gguf"},
           {"unsloth", "Q8_0", "unsloth names no one model of the catalog"},
           {"", "Q8_0", " names no one model of the catalog"},
           {"UNSLOTH/GLM-4.7-FLASH-GGUF", "Q5_K_M",
            "GLM-4.7 Flash has no Q5_K_M: UD-TQ1_0, UD-IQ1_S, UD-Q2_K_XL, UD-Q4_K_XL, Q4_K_M, "
            "Q8_0"},
           {"granite", "q4_k_m",
            "bartowski/granite-3.1-3b-a800m-instruct-GGUF "
            "granite-3.1-3b-a800m-instruct-Q4_K_M.gguf"},
           {"deepseek", "UD-TQ1_0", "unsloth/DeepSeek-V3.1-GGUF DeepSeek-V3.1-UD-TQ1_0.gguf"},
           {"deepseek", "UD-IQ1_S",
            "DeepSeek V3.1 UD-IQ1_S comes in 4 files and the store takes one: download them, join "
            "them with "
            "llama-gguf-split --merge, then add the file"}}) {
    auto r = find_catalog_model(c.text, c.quant);
    EXPECT_EQ(r ? r->first + " " + r->second : r.error(), c.want) << c.text;
  }
  EXPECT_EQ(builtin_catalog().size(), 7u);
  // Compares addresses: the search returns a pointer to the catalog's own entry, here the last of
  // the seven, not to a copy.
  EXPECT_EQ(find_catalog_entry("kimi"), &builtin_catalog()[6]);
}

}  // namespace
}  // namespace tavrin::models
