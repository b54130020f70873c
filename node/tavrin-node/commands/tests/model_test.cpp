// The `model` subcommands on a store of their own (pulls from the hub stand-in), and the progress
// line's texts.
#include <gtest/gtest.h>

#include <sstream>

#include "tavrin/commands/model.hpp"
#include "tavrin/commands/progress.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/models/models_folder.hpp"
#include "tavrin/standins/hub.hpp"
#include "tavrin/store/hub_download.hpp"
#include "tavrin/store/import_export.hpp"
#include "tavrin/test_support/gguf_model.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::commands {
namespace {

namespace fs = std::filesystem;

TEST(ProgressLine, BytesAndThrottle) {
  // Ties go to the even digit: 1500 and 2500 both give 2 KB. The unit is chosen before rounding,
  // so 999'999 stays in KB and prints as 1000.
  for (auto [bytes, text] :
       std::vector<std::pair<std::uint64_t, std::string>>{{0, "0 KB"},
                                                          {1500, "2 KB"},
                                                          {2500, "2 KB"},
                                                          {999'999, "1000 KB"},
                                                          {1'000'000, "1.0 MB"},
                                                          {999'999'999, "1000.0 MB"},
                                                          {1'000'000'000, "1.00 GB"},
                                                          {4'900'000'000, "4.90 GB"}})
    EXPECT_EQ(format_bytes(bytes), text) << bytes;

  std::ostringstream out;
  ProgressLine line{"Hashing", std::nullopt, &out};
  report_progress(line, 512'000'000);
  // The carriage return takes the cursor back to write over the previous text. The three spaces
  // cover the tail of a longer one, as when 1000.0 MB gives way to 1.00 GB, two characters
  // shorter.
  EXPECT_EQ(out.str(), "\rHashing 512.0 MB   ");
  // Kept to show that a skipped report leaves the time of the last print alone. If it moved, a
  // quick run of reports would put off the next print again and again.
  const auto first = line.last_print;
  report_progress(line, 600'000'000, 1'000'000'000);  // too soon: nothing
  EXPECT_EQ(out.str(), "\rHashing 512.0 MB   ");
  EXPECT_EQ(line.last_print, first);
  report_progress(line, 1'000'000'000, 1'000'000'000);  // the end always shows
  EXPECT_EQ(out.str(), "\rHashing 512.0 MB   \rHashing 1.00 GB of 1.00 GB   ");

  // Into a pipe: whole lines, no carriage return, and no line end of its own at the end.
  std::ostringstream piped;
  ProgressLine plain{"Downloaded", std::nullopt, &piped, true};
  report_progress(plain, 1'000);
  report_progress(plain, 2'000, 4'000);  // too soon
  report_progress(plain, 4'000, 4'000);
  // Adds nothing here, since each piped report has already ended its own line.
  end_progress(plain);
  EXPECT_EQ(piped.str(), "Downloaded 1 KB\nDownloaded 4 KB of 4 KB\n");
}

TEST(ModelCommand, AddsAFileInPlaceAndListsIt) {
  test_support::TempFolder dir;
  const fs::path data = dir.path / "data";
  // The model takes its name from the file name without the extension, as the outputs below show.
  const fs::path file = dir.path / "example-8B-Q4_K_M.gguf";
  ASSERT_TRUE(write_file_atomic(file, test_support::make_gguf({.layers = 3})));

  std::ostringstream added;
  auto r = model_add_command(data, file, added);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_NE(added.str().find("\nAdded example-8B-Q4_K_M \u2014 3 layers, "), std::string::npos)
      << added.str();
  EXPECT_NE(added.str().find("\nHash "), std::string::npos);

  std::ostringstream listed;
  ASSERT_TRUE(model_list_command(data, {}, listed));
  // The name has 17 characters, and 23 spaces fill its column up to 40 before the gap to the next
  // one.
  EXPECT_TRUE(listed.str().starts_with("example-8B-Q4_K_M" + std::string(23, ' ') + "   3 layers "))
      << listed.str();
  EXPECT_NE(listed.str().find("  whole            "), std::string::npos) << listed.str();

  std::ostringstream missing;
  auto gone = model_add_command(data, dir.path / "none.gguf", missing);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message.starts_with((dir.path / "none.gguf").string() + ": "))
      << gone.error().message;
  // The failure is told through the result alone; nothing is printed before the file has been
  // found.
  EXPECT_TRUE(missing.str().empty());
}

TEST(ModelCommand, AnEmptyStoreSaysHowToAddOne) {
  test_support::TempFolder dir;
  std::ostringstream listed;
  ASSERT_TRUE(model_list_command(dir.path / "data", {}, listed));
  EXPECT_EQ(listed.str(), "No models on this device yet: tavrin-node model add <file.gguf>\n");
}

// Goes on one character after each hit, so overlapping hits count as well: "aa" is found twice in
// "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct PullCase : ::testing::Test {
  test_support::TempFolder dir;
  standins::HubStandin hub{dir.path};
  fs::path data = dir.path / "data";
  Bytes model = test_support::make_gguf({.layers = 3});

  // Asks for one file by name. The quantization matches nothing, so a pull that chose by it
  // despite the file name would fail.
  cli::ModelAction::Pull pull_of(std::string file) {
    return {.repo = "org/tiny",
            .file = std::move(file),
            .quant = "NO_SUCH_QUANT",
            .to = std::nullopt,
            .source = hub.address()};
  }
  Result<void> pull(const cli::ModelAction::Pull& p, std::ostringstream& out) {
    return model_pull_command(data, p, out, hub.ca_file());
  }
};

TEST_F(PullCase, DownloadsChecksAndAddsTheFile) {
  hub.put_file("org/tiny", "tiny-Q4_K_M.gguf", model);
  std::ostringstream out;
  auto r = pull(pull_of("tiny-Q4_K_M.gguf"), out);  // FILE given: the odd --quant is not used
  ASSERT_TRUE(r) << r.error().message;
  // Without a target folder the download is kept in "downloads" under the data directory.
  const fs::path kept = data / "downloads" / "tiny-Q4_K_M.gguf";
  const std::string text = out.str();
  EXPECT_TRUE(text.starts_with("\rDownloaded ")) << text;
  // One unbroken piece of text pins the order: the progress line is ended, the download is checked
  // against its published hash, and only then does the hashing for the store begin.
  EXPECT_NE(text.find("   \n" + kept.string() + " matches its published SHA-256.\n\rHashing "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("   \nAdded tiny-Q4_K_M \u2014 3 layers, "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\n")) << text;
  EXPECT_EQ(text.find("other members"), std::string::npos);  // that line is add's alone
  EXPECT_EQ(read_file(kept, 1u << 20).value(), model);

  std::ostringstream listed;
  ASSERT_TRUE(model_list_command(data, {}, listed));
  EXPECT_TRUE(listed.str().starts_with("tiny-Q4_K_M ")) << listed.str();
  // The last 65 characters of the listing are a hash of 64 digits and its line end, so the pull
  // and the list must show the same hash.
  EXPECT_NE(text.find("\nHash " + listed.str().substr(listed.str().size() - 65)),
            std::string::npos);
}

TEST_F(PullCase, WithoutAPublishedShaItSaysWhatItComputedAndStillAdds) {
  hub.put_file("org/tiny", "sub/m.gguf", model);
  // Takes the published hash away but leaves the right size, so the missing hash is the only thing
  // out of the ordinary.
  hub.set_published("org/tiny", "sub/m.gguf", std::nullopt, std::to_string(model.size()));
  auto p = pull_of("sub/m.gguf");
  p.to = dir.path / "elsewhere";
  std::ostringstream out;
  auto r = pull(p, out);
  ASSERT_TRUE(r) << r.error().message;
  // Only the last part of the hub's path is kept: sub/m.gguf lands as m.gguf right in the chosen
  // folder.
  const fs::path kept = dir.path / "elsewhere" / "m.gguf";
  EXPECT_NE(
      out.str().find("\n" + kept.string() + " \u2014 the source published no SHA-256; it is " +
                     store::file_sha256(kept).value() + ".\n"),
      std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("\nAdded m \u2014 3 layers"), std::string::npos) << out.str();
}

TEST_F(PullCase, FailuresComeBeforeOrCloseTheStore) {
  // A catalogue name that names nothing: the catalogue's message and where to look.
  std::ostringstream none;
  auto unknown = pull({.repo = "no-such-model-anywhere",
                       .file = std::nullopt,
                       .quant = "Q4_K_M",
                       .to = std::nullopt,
                       .source = hub.address()},
                      none);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message.ends_with(" (tavrin-node model catalog)"))
      << unknown.error().message;
  EXPECT_TRUE(none.str().empty());

  // While another holder has the store, nothing is downloaded.
  hub.put_file("org/tiny", "m.gguf", model);
  {
    // Plays the part of the running service by holding the store open in this block.
    auto held = models::open_model_store(data);
    ASSERT_TRUE(held) << held.error().message;
    std::ostringstream out;
    auto refused = pull(pull_of("m.gguf"), out);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "the service holds the model store: stop tavrin-node serve first");
    EXPECT_TRUE(out.str().empty());
    // No request reached the hub, which shows that the store is opened before the download starts.
    EXPECT_TRUE(hub.requests().empty());
    // Given back by hand; otherwise the commands below would be refused for the same reason.
    store::close_model_store(*held);
  }

  // A download that fails closes the store: the next command opens it.
  std::ostringstream out;
  auto missing = pull(pull_of("absent.gguf"), out);
  ASSERT_FALSE(missing);
  EXPECT_EQ(out.str().find("Added"), std::string::npos);
  std::ostringstream listed;
  ASSERT_TRUE(model_list_command(data, {}, listed));
  EXPECT_EQ(count_of(listed.str(), "No models on this device yet"), 1u);
}

TEST(ModelCommand, ExportsAWindowCompactOrFull) {
  test_support::TempFolder dir;
  const fs::path data = dir.path / "data";
  const fs::path file = dir.path / "m.gguf";
  const Bytes model = test_support::make_gguf({.layers = 4});
  ASSERT_TRUE(write_file_atomic(file, model));
  std::ostringstream added;
  ASSERT_TRUE(model_add_command(data, file, added));

  for (bool compact : {true, false}) {
    const fs::path out_file = dir.path / (compact ? "compact.gguf" : "full.gguf");
    std::ostringstream out;
    auto r = model_export_command(
        data, {.model = "m", .layers = {0, 2}, .out = out_file, .compact = compact}, out);
    ASSERT_TRUE(r) << r.error().message;
    // The compact file is measured on disk and must be shorter than the model. The full one is
    // expected to have the model's whole length, though it was asked for only a part of its
    // layers.
    const std::uint64_t length = compact ? fs::file_size(out_file) : model.size();
    if (compact) {
      EXPECT_LT(length, model.size());
    }
    EXPECT_TRUE(out.str().starts_with("Wrote the layers 0:2 of m to " + out_file.string() + " ("))
        << out.str();
    EXPECT_TRUE(out.str().ends_with(" of data in a " + format_bytes(length) +
                                    " file).\nRun them: tavrin-node ring --model " +
                                    out_file.string() + " --layers 0:2 ...\n"))
        << out.str();
  }

  std::ostringstream out;
  auto unknown = model_export_command(
      data, {.model = "nope", .layers = {0, 1}, .out = dir.path / "x.gguf"}, out);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(out.str().empty());

  // The file added in place is what the store reads: no window is written over it, nor beside it
  // where the scratch file would truncate it.
  const fs::path scratch_twin = dir.path / "twin.part";
  // A second name for the model's own file. An export to twin.gguf would use twin.part as its
  // scratch file, so the last case below must be refused although twin.gguf itself does not exist.
  fs::create_hard_link(file, scratch_twin);
  // The third target is the model's file spelled with an extra ".", so comparing the paths as text
  // would not be enough to refuse it.
  for (const auto& [target, compact] :
       std::vector<std::pair<fs::path, bool>>{{file, false},
                                              {file, true},
                                              {dir.path / "." / "m.gguf", false},
                                              {dir.path / "twin.gguf", true}}) {
    auto over = model_export_command(
        data, {.model = "m", .layers = {0, 1}, .out = target, .compact = compact}, out);
    ASSERT_FALSE(over) << target;
    EXPECT_NE(
        over.error().message.find(" is the file of the model m: write the window to another file"),
        std::string::npos)
        << over.error().message;
  }
  // After the four refusals the model's file must still hold its first bytes unchanged.
  EXPECT_EQ(read_file(file, 1u << 20).value(), model);
  EXPECT_TRUE(out.str().empty());
  // The store was closed on the failure too.
  std::ostringstream listed;
  EXPECT_TRUE(model_list_command(data, {}, listed));
}

// Sets the layers and leaves the other fields at their defaults; the fetchers below take only a
// progress callback and do not see the request.
cli::ModelAction::Fetch fetch_of(LayerWindow layers) {
  cli::ModelAction::Fetch fetch;
  fetch.layers = layers;
  return fetch;
}

TEST(ModelCommand, FetchSaysWhatArrivedAndFromWhom) {
  test_support::TempFolder dir;
  const fs::path file = dir.path / "m.gguf";
  ASSERT_TRUE(write_file_atomic(file, test_support::make_gguf({.layers = 4})));
  // The model is built from the file's header alone and added to no store, since the command takes
  // what it prints from the fetched window.
  auto header = store::read_file_header(file);
  ASSERT_TRUE(header) << header.error().message;
  auto model = store::open_model_window("m", store::Hash{}, *header);
  ASSERT_TRUE(model) << model.error().message;
  NodeId sender;
  // The bytes run a0, a1, a2 and so on; the output names the sender by the first five, a0a1a2a3a4.
  for (std::size_t i = 0; i < sender.bytes.size(); ++i)
    sender.bytes[i] = static_cast<std::uint8_t>(0xa0 + i);

  // Holds the model and the sender by reference, which works because the command runs the
  // coroutine to its end before it returns.
  const WindowFetcher fetched = [&](std::function<void(std::uint64_t)> progress)
      -> boost::asio::awaitable<Result<FetchedWindow>> {
    progress(1500);
    co_return FetchedWindow{*model, sender};
  };
  std::ostringstream out;
  auto r = model_fetch_command(fetch_of({1, 3}), fetched, out);
  ASSERT_TRUE(r) << r.error().message;
  // The size in the message is worked out from the model's layout for layers 1:3, not from the
  // 1500 bytes reported as progress.
  const std::uint64_t bytes = store::window_byte_count(model->layout, {1, 3}).value();
  EXPECT_EQ(
      out.str(),
      "\rFetched 2 KB   \nThe layers 1:3 of m are on this device (" + format_bytes(bytes) +
          "), from a0a1a2a3a4.\nWrite them for the engine: tavrin-node model export m --layers 1:3 "
          "--out <file>\n");

  // A window the model does not have fails after the line end; the fetch's own failure passes
  // unchanged.
  std::ostringstream past;
  // The model has 4 layers, so 0:9 reaches past its end. That shows only once the window has
  // arrived, so the progress line is already printed and ended.
  EXPECT_FALSE(model_fetch_command(fetch_of({0, 9}), fetched, past));
  EXPECT_EQ(past.str(), "\rFetched 2 KB   \n");
  const WindowFetcher refused =
      [](std::function<void(std::uint64_t)>) -> boost::asio::awaitable<Result<FetchedWindow>> {
    co_return fail("this device belongs to no cluster");
  };
  std::ostringstream nothing;
  auto no = model_fetch_command(fetch_of({0, 1}), refused, nothing);
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().message, "this device belongs to no cluster");
  // The fetch failed before it reported any progress, so there is no line to end and the output
  // stays empty.
  EXPECT_TRUE(nothing.str().empty());
}

}  // namespace
}  // namespace tavrin::commands
