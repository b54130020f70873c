// The label files of a data set: which named files are the set's, where labels lie, how box lines
// read and write, the marks of auto.json and the list of pictures.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tavrin/common/files.hpp"
#include "tavrin/service/page/data/dataset_folder.hpp"
#include "tavrin/service/page/data/label_files.hpp"
#include "tavrin/service/page/jobs/job_files.hpp"
#include "tavrin/test_support/file_size_limit.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::page::data {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Runs the label file functions against a real folder, "set", inside a temporary one, so that
// links, missing files and failed writes are the file system's own. The space beside "set" plays
// the outside: tests put files there and link to them to see that nothing beyond the set is
// reached. The tests follow a picture's way from the query that names it, through the place of its
// label file, to the box lines, class names and automatic marks, and on to the sorted list. The
// last test finds a set's folder from its meta.json. The fixture makes "set" anew for each test,
// so none depends on another.
struct LabelFiles : ::testing::Test {
  test_support::TempFolder tmp;
  fs::path set = tmp / "set";
  void SetUp() override { fs::create_directories(set); }
  // Makes the parent folders as needed and replaces a file that is already there. The default text
  // serves tests where only the name matters.
  void file(const std::string& rel, std::string_view text = "x") {
    fs::create_directories((set / rel).parent_path());
    test_support::write_all(set / rel, text);
  }
};

TEST_F(LabelFiles, OnlyMediaFilesInsideTheSetResolve) {
  file("images/train/cat1.jpg");
  file("a b.png");
  file("a\tb.png");
  file("notes.txt");
  file("anim.gif");
  file("noext");
  file("up.JPEG");
  // This file has a picture's extension, so where it is refused below the reason is its place and
  // not its type.
  test_support::write_all(tmp / "secret.jpg", "s");
  fs::create_directory_symlink(tmp.path, set / "out");
  fs::create_symlink(tmp / "secret.jpg", set / "link.jpg");
  struct Case {
    const char* query;
    const char* rel;  // nullptr: refused
  };
  // The first "file" key counts, and both "+" and "%20" stand for a space. Backslashes become
  // slashes, and doubled slashes and inner "." parts drop out, yet a leading "./" is refused. Any
  // ".." is refused even if the path would end inside the set, as images/../a+b.png would. The
  // extension is matched without regard to case, and the returned name keeps the file's own
  // spelling.
  const Case cases[] = {
      {"file=images%2Ftrain%2Fcat1.jpg", "images/train/cat1.jpg"},
      {"x=1&file=images/train/cat1.jpg&file=a+b.png", "images/train/cat1.jpg"},
      {"file=a+b.png", "a b.png"},
      {"file=a%20b.png", "a b.png"},
      {"file=images%5Ctrain%5Ccat1.jpg", "images/train/cat1.jpg"},
      {"file=images//train/./cat1.jpg", "images/train/cat1.jpg"},
      {"file=up.JPEG", "up.JPEG"},
      {"file=..%2Fsecret.jpg", nullptr},
      {"file=%2e%2e/secret.jpg", nullptr},
      {"file=images/../a+b.png", nullptr},
      {"file=%2Fetc%2Fpasswd.jpg", nullptr},
      {"file=/a+b.png", nullptr},
      {"file=./a+b.png", nullptr},
      {"file=C:/a.jpg", nullptr},
      {"file=out/secret.jpg", nullptr},  // a link out
      {"file=link.jpg", nullptr},
      {"file=notes.txt", nullptr},
      {"file=anim.gif", nullptr},
      {"file=noext", nullptr},
      {"file=missing.jpg", nullptr},
      {"file=images", nullptr},
      {"file=", nullptr},
      {"files=a+b.png", nullptr},
      // A NUL would end the name where the system opens it, at another file of the set; no
      // file of a set has a control character in its name.
      {"file=a+b.png%00.jpg", nullptr},
      {"file=a%09b.png", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto got = resolve_set_file(set, std::string_view(c.query));
    if (!c.rel) {
      EXPECT_FALSE(got) << got->rel;
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->rel, c.rel);
    EXPECT_TRUE(fs::is_regular_file(got->path));
  }
  // No query at all is refused just as an empty one is.
  EXPECT_FALSE(resolve_set_file(set, std::nullopt));
}

TEST_F(LabelFiles, WhereLabelsLie) {
  struct Case {
    const char* rel;
    const char* query;
    const char* label;
  };
  // A first folder named exactly "images" is swapped for "labels", and the extension becomes .txt.
  // "Images" and "photos" are left as they are, so their labels lie beside the picture. The query
  // asks for that place with beside=1, and only that value does it: beside=10 still gives
  // labels/train/cat1.txt.
  const Case cases[] = {
      {"images/train/cat1.jpg", "", "labels/train/cat1.txt"},
      {"images/train/cat1.jpg", "file=x&beside=1", "images/train/cat1.txt"},
      {"images/train/cat1.jpg", "beside=10", "labels/train/cat1.txt"},
      {"Images/a.jpg", "", "Images/a.txt"},
      {"images/a.wav", "beside=1", "images/a.txt"},
      {"street.png", "", "street.txt"},
      {"photos/cat.png", "", "photos/cat.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rel) + "?" + c.query);
    EXPECT_EQ(text_label_path(set, c.rel, std::string_view(c.query)), set / c.label);
  }
  EXPECT_EQ(default_label_path(set, "images/a.jpg"), set / "labels" / "a.txt");

  // A labels folder that leads out of the set is no place for labels, nor is a broken link.
  EXPECT_TRUE(label_path_inside(set, set / "labels" / "train" / "cat1.txt"));
  // The same path was accepted just before, when no labels folder existed yet. Now its parent
  // leads to the outer folder and it must be refused.
  fs::create_directory_symlink(tmp.path, set / "labels");
  EXPECT_FALSE(label_path_inside(set, set / "labels" / "train" / "cat1.txt"));
  fs::create_directories(set / "inside");
  // A link as such is no reason to refuse; what counts is that its target stays in the set.
  fs::create_directory_symlink(set / "inside", set / "photos");
  EXPECT_TRUE(label_path_inside(set, set / "photos" / "cat.txt"));
  fs::create_symlink(tmp / "nowhere", set / "broken");
  EXPECT_FALSE(label_path_inside(set, set / "broken" / "a.txt"));
}

TEST_F(LabelFiles, BoxLinesReadAndWrite) {
  // The second box has a width of 0.000001, the smallest step that the six decimals can still
  // show.
  const std::vector<LabelBox> boxes{{3, 0.5, 0.25, 1, 0.125}, {0, 0, 1, 0.000001, 1}};
  EXPECT_EQ(box_lines(boxes),
            "3 0.500000 0.250000 1.000000 0.125000\n0 0.000000 1.000000 "
            "0.000001 1.000000\n");
  EXPECT_EQ(box_lines({}), "");

  // Four of these seven lines give a box. Each needs five finite numbers at its start, so the
  // lines with "cat" and "inf" and the empty one are skipped, while anything after the fifth
  // number is ignored. Signs, exponents and a bare ".3" are fine, as are CRLF line ends.
  file("a.txt",
       "3 0.500000 0.250000 1.000000 0.125000\r\n"
       "1.7 0.1 0.2 0.3 0.4 0.99\n"  // a sixth column, a confidence
       "cat 0.1 0.2 0.3 0.4\n"       // a word and four numbers
       "2 1e-1 +0.2 .3 4E-1 x\n"
       "5 inf 0.2 0.3 0.4\n"
       "\n"
       "9 0.1 0.2 0.3 0.4");  // no line end
  const auto read = read_label_boxes(set / "a.txt");
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(box_json(read), Json::parse(R"([{"cls":3,"x":0.5,"y":0.25,"w":1.0,"h":0.125},
                            {"cls":1,"x":0.1,"y":0.2,"w":0.3,"h":0.4},
                            {"cls":2,"x":0.1,"y":0.2,"w":0.3,"h":0.4},
                            {"cls":9,"x":0.1,"y":0.2,"w":0.3,"h":0.4}])"));
  // The class is cut towards zero, so 1.7 became 1 above and -2.9 becomes -2 here. NaN gives 0,
  // and 1e300 stops at the largest signed 64-bit value, since a plain cast of either would be
  // undefined.
  EXPECT_EQ(box_json({{-2.9, 1, 1, 1, 1}, {std::nan(""), 1, 1, 1, 1}, {1e300, 1, 1, 1, 1}}),
            Json::parse(R"([{"cls":-2,"x":1.0,"y":1.0,"w":1.0,"h":1.0},
                            {"cls":0,"x":1.0,"y":1.0,"w":1.0,"h":1.0},
                            {"cls":9223372036854775807,"x":1.0,"y":1.0,"w":1.0,"h":1.0}])"));
  // JSON has no infinity, so such a coordinate is given as null.
  EXPECT_TRUE(box_json({{1, HUGE_VAL, 1, 1, 1}})[0]["x"].is_null());
  EXPECT_TRUE(read_label_boxes(set / "missing.txt").empty());
  // The byte FF can never occur in UTF-8. It costs the whole file, the good first line included.
  file("bad.txt", "1 0.1 0.2 0.3 0.4\n\xFF\n");
  EXPECT_TRUE(read_label_boxes(set / "bad.txt").empty());
}

TEST_F(LabelFiles, ClassesAndAutoMarks) {
  EXPECT_EQ(classes_text({"cat", " dog "}), "cat\ndog\n");
  // Names are trimmed and blank lines left out, so a name's index counts only the lines that hold
  // one.
  file("classes.txt", " cat \r\n\n dog\n  \n");
  EXPECT_EQ(read_classes(set), (std::vector<std::string>{"cat", "dog"}));

  // The keys are the marks; the values may be of any kind, as the object and the number here show.
  file("auto.json", R"({"a.jpg": {"model": "m"}, "b.jpg": 1})");
  EXPECT_EQ(read_auto_marks(set), (std::set<std::string>{"a.jpg", "b.jpg"}));
  const auto before = fs::last_write_time(set / "auto.json");
  drop_auto_mark(set, "c.jpg");  // no such mark: nothing written
  EXPECT_EQ(fs::last_write_time(set / "auto.json"), before);
  // Only the one key goes, and the other keeps its value.
  drop_auto_mark(set, "a.jpg");
  EXPECT_EQ(jobs::read_json_file(set / "auto.json"), Json({{"b.jpg", 1}}));
  // A file that is broken, empty or not an object reads as having no marks.
  for (const char* text : {"[1]", "{", ""}) {
    file("auto.json", text);
    EXPECT_TRUE(read_auto_marks(set).empty()) << text;
  }
}

TEST_F(LabelFiles, PicturesListedUnlabelledFirstAndLabelsFoldersPassedOver) {
  file("a.jpg");
  file("a.txt", "0 0.5 0.5 0.5 0.5\n");
  file("b.png");
  file("sub/c.JPG");
  // Folders named "labels" are passed over at any depth, but "Labels" is an ordinary folder, so
  // f.jpg is listed and d.jpg and e.jpg are not.
  file("labels/d.jpg");
  file("deep/labels/e.jpg");
  file("Labels/f.jpg");
  file("images/g.jpg");
  // An empty label file still makes its picture a labelled one, with 0 boxes. A picture without a
  // label file has null.
  file("labels/g.txt", "");
  file("h.gif");
  file("auto.json", R"({"b.png": true})");
  // A link back into the set's own folder is not walked again.
  fs::create_directory_symlink(set, set / "sub" / "loop");
  fs::create_directory_symlink(tmp.path, set / "out");
  test_support::write_all(tmp / "outside.jpg", "o");

  const Json list = list_label_pictures(set, read_auto_marks(set));
  // The three with null come first, then the labelled ones, each group in byte order, where a
  // capital sorts before small letters. Files reached through "out" are absent, and so is the gif.
  EXPECT_EQ(list, Json::parse(R"([
      {"file": "Labels/f.jpg", "boxes": null, "auto": false},
      {"file": "b.png", "boxes": null, "auto": true},
      {"file": "sub/c.JPG", "boxes": null, "auto": false},
      {"file": "a.jpg", "boxes": 1, "auto": false},
      {"file": "images/g.jpg", "boxes": 0, "auto": false}])"));
}

TEST_F(LabelFiles, TheListStopsAtItsMostAndIsStillSorted) {
  // None of the 6000 has labels, so the name alone decides the order. Names compare as text:
  // "10.png" stands before "2.png".
  for (int i = 0; i < 6000; ++i) test_support::write_all(set / (std::to_string(i) + ".png"), "");
  const Json list = list_label_pictures(set, {});
  ASSERT_EQ(list.size(), kLabelListMost);
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](const Json& a, const Json& b) {
    return a["file"].get<std::string>() < b["file"].get<std::string>();
  }));
}

TEST_F(LabelFiles, LabelFilesAreWrittenWhole) {
  // Neither "labels" nor "train" exists yet, so the write has to make them.
  ASSERT_TRUE(write_label_file(set / "labels" / "train" / "cat1.txt", "1 0 0 1 1\n"));
  EXPECT_EQ(*read_text_file(set / "labels" / "train" / "cat1.txt", 100), "1 0 0 1 1\n");
  // A regular file stands where the label's folder would have to be, so the write can only fail.
  file("plain");
  EXPECT_FALSE(write_label_file(set / "plain" / "x.txt", "t"));
  // A write that cannot be made leaves the old file as it was.
  {
    // The text is 10 bytes long and the limit 4, so the write breaks off partway. The block ends
    // the limit before the old text is read back.
    test_support::FileSizeLimit full(4);
    EXPECT_FALSE(write_label_file(set / "labels" / "train" / "cat1.txt", "2 0 0 1 1\n"));
  }
  EXPECT_EQ(*read_text_file(set / "labels" / "train" / "cat1.txt", 100), "1 0 0 1 1\n");
}

TEST_F(LabelFiles, TheFolderOfADataset) {
  const fs::path data = tmp / "data";
  // The ASSERT leaves only this lambda; the test itself runs on, marked as failed.
  auto meta = [&](const std::string& id, const Json& value) {
    fs::create_directories(datasets_folder(data) / id);
    ASSERT_TRUE(jobs::write_json_atomic(datasets_folder(data) / id / "meta.json", value));
  };
  // The id has a capital and is still found, although is_dataset_id refuses "Cats": the lookup is
  // the more lenient of the two.
  meta("Cats", {{"folder", set.string()}});
  meta("gone", {{"folder", (tmp / "nowhere").string()}});
  meta("file", {{"folder", (set / "a.txt").string()}});
  meta("number", {{"folder", 5}});
  meta("list", Json::array({1}));
  file("a.txt");
  EXPECT_EQ(dataset_folder(data, "Cats"), set);
  // The record must be an object whose "folder" is a string naming an existing directory. "gone"
  // names nothing, "file" names a.txt, and "missing" has no record at all.
  for (const char* id : {"gone", "file", "number", "list", "missing", "../data", ""})
    EXPECT_FALSE(dataset_folder(data, id)) << id;
  EXPECT_FALSE(dataset_folder(data, std::string(65, 'a')));
}

}  // namespace
}  // namespace tavrin::service::page::data
