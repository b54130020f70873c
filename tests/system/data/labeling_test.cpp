// Labeling a data set's pictures and sounds on a running `serve`: the list and its order, boxes
// and texts saved and read back in the YOLO layout or beside the picture, the files that are not
// the set's, the refused bodies, and the auto-labeling marks.
#include "serve_fixture.hpp"

namespace tavrin::data_system {
namespace {

// A set whose record names `folder`, as a read of the folder leaves it.
void label_set(const fs::path& sets_folder, const std::string& id, const fs::path& folder) {
  // The record goes straight into the serve's data folder, so no worker reads the set and a test
  // can call the label routes at once, without when_read. Parent folders are made by write_file.
  write_file(sets_folder / id / "meta.json",
             Json{{"name", id}, {"folder", folder.string()}, {"state", "ready"}}.dump());
}

// Null classes leave the key out of the body, which is not the same as sending an empty list. A
// box may be an object with named keys or an array in the order cls, x, y, w, h; the tests use
// both.
std::string boxes_of(const Json& boxes, const Json& classes = nullptr) {
  Json body{{"boxes", boxes}};
  if (!classes.is_null()) body["classes"] = classes;
  return body.dump();
}

TEST_F(DataOnServe, PicturesAreListedUnlabelledFirst) {
  const fs::path folder = tmp() / "album";
  write_file(folder / "a.jpg", tiny_png(1, 1, 1));
  // One line in the file beside a.jpg makes its count 1 and moves it behind the three files that
  // have no label, though its name sorts first.
  write_file(folder / "a.txt", "0 0.5 0.5 0.5 0.5\n");
  write_file(folder / "b.png", tiny_png(1, 1, 2));
  write_file(folder / "sub" / "c.JPG", tiny_png(1, 1, 3));
  // Real pictures, but inside a folder named labels, which the list skips at the top and deeper
  // down alike.
  write_file(folder / "labels" / "hidden.png", tiny_png(1, 1, 4));
  write_file(folder / "deep" / "labels" / "hidden.png", tiny_png(1, 1, 5));
  write_file(folder / "voice.wav", tiny_wav(8, 1));
  write_file(folder / "notes.txt", "n");
  // The blank line is dropped and the spaces around dog are trimmed, so the list holds two
  // classes.
  write_file(folder / "classes.txt", "cat\n\n dog \n");
  // Made through the route and read by the worker, like any set.
  ASSERT_EQ(
      post(
          "/data/v1/sets",
          Json{{"name", "album"}, {"folder", folder.string()}, {"kind", "detect"}, {"keep", "list"}}
              .dump())
          .status,
      200u);
  ASSERT_EQ(when_read("album")["state"], "ready");
  auto listed = get("/data/v1/sets/album/label");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  // Doubled braces are fmt's escape for single ones. The folder goes in through a JSON dump so
  // that its quotes and escapes are right.
  EXPECT_EQ(listed.json(), Json::parse(fmt::format(R"({{
      "folder": {},
      "classes": ["cat", "dog"],
      "pictures": [{{"file": "b.png", "boxes": null, "auto": false}},
                   {{"file": "sub/c.JPG", "boxes": null, "auto": false}},
                   {{"file": "voice.wav", "boxes": null, "auto": false}},
                   {{"file": "a.jpg", "boxes": 1, "auto": false}}]}})",
                                                   Json(folder.string()).dump())));

  auto image = get("/data/v1/sets/album/label/image?file=b.png");
  ASSERT_EQ(image.status, 200u);
  EXPECT_EQ(image.content_type, "image/png");
  // Each picture here has its own shade, so the bytes of another file would not pass.
  EXPECT_EQ(image.body, tiny_png(1, 1, 2));
  EXPECT_EQ(get("/data/v1/sets/album/label/image?file=voice.wav").content_type, "audio/wav");
  // The file holds PNG bytes but is answered as JPEG: the type follows the name's extension, in
  // capitals too, not the content.
  EXPECT_EQ(get("/data/v1/sets/album/label/image?file=sub%2Fc.JPG").content_type, "image/jpeg");

  EXPECT_EQ(get("/data/v1/sets/nobody/label").error(), "no such data set, or its folder is gone");
  EXPECT_EQ(get("/data/v1/sets/album/label", "http://elsewhere.example").status, 403u);
}

TEST_F(DataOnServe, SixThousandPicturesListFiveThousand) {
  const fs::path folder = tmp() / "many";
  fs::create_directories(folder);
  const std::string png = tiny_png(1, 1, 7);
  // Four padded digits make the order by text the order by number, p0000 to p5999. With no label
  // files they all fall into one group, so the whole answer must be sorted by name.
  for (int i = 0; i < 6000; ++i) write_file(folder / fmt::format("p{:04}.png", i), png);
  label_set(sets(), "many", folder);
  auto listed = get("/data/v1/sets/many/label");
  ASSERT_EQ(listed.status, 200u);
  const Json pictures = listed.json()["pictures"];
  ASSERT_EQ(pictures.size(), 5000u);
  EXPECT_TRUE(std::is_sorted(pictures.begin(), pictures.end(), [](const Json& a, const Json& b) {
    return a["file"].get<std::string>() < b["file"].get<std::string>();
  }));
}

TEST_F(DataOnServe, BoxesAndTextsInTheYoloLayout) {
  const fs::path folder = tmp() / "yolo";
  write_file(folder / "images" / "train" / "cat1.jpg", tiny_png(2, 2, 9));
  write_file(folder / "street.png", tiny_png(2, 2, 8));
  label_set(sets(), "yolo", folder);
  const std::string cat = "/data/v1/sets/yolo/label/boxes?file=images%2Ftrain%2Fcat1.jpg";

  auto none = get(cat);
  ASSERT_EQ(none.status, 200u) << none.body;
  EXPECT_EQ(none.json(), Json({{"boxes", Json::array()}, {"labelled", false}}));

  // Class 3 is taken though only two names are sent: the number is not checked against the list.
  // The whole number 1 is accepted as a width and reads back as 1.0.
  auto saved = put(cat, boxes_of({{{"cls", 3}, {"x", 0.5}, {"y", 0.25}, {"w", 1}, {"h", 0.125}}},
                                 {"cat", " dog "}));
  ASSERT_EQ(saved.status, 200u) << saved.body;
  EXPECT_EQ(saved.json(), Json({{"boxes", 1}}));
  // A picture below images/ has its label at the same path below labels/, with the extension
  // changed to .txt and each fraction written with six decimals.
  EXPECT_EQ(read_file(folder / "labels" / "train" / "cat1.txt"),
            "3 0.500000 0.250000 1.000000 0.125000\n");
  EXPECT_EQ(read_file(folder / "classes.txt"), "cat\ndog\n");
  EXPECT_EQ(get(cat).json(),
            Json::parse(R"({"boxes": [{"cls": 3, "x": 0.5, "y": 0.25, "w": 1.0, "h": 0.125}],
                            "labelled": true})"));

  // A file of another tool, with a sixth column, reads as boxes of the first five.
  write_file(folder / "street.txt", "1 0.1 0.2 0.3 0.4 0.97\nroad 0.1 0.2 0.3 0.4\n");
  // The line that starts with a word instead of a class number is skipped, and the rest of the
  // file still reads.
  EXPECT_EQ(get("/data/v1/sets/yolo/label/boxes?file=street.png").json()["boxes"],
            Json::parse(R"([{"cls": 1, "x": 0.1, "y": 0.2, "w": 0.3, "h": 0.4}])"));

  // Texts: beside the picture with beside=1, else where its boxes are.
  const std::string text = "/data/v1/sets/yolo/label/text?file=images/train/cat1.jpg";
  ASSERT_EQ(put(text + "&beside=1", Json{{"text", "  a grey cat  "}}.dump()).status, 200u);
  // The text is trimmed and ends in one line break. It lies next to the picture while the boxes
  // are below labels/, so neither save overwrites the other.
  EXPECT_EQ(read_file(folder / "images" / "train" / "cat1.txt"), "a grey cat\n");
  EXPECT_EQ(get(text + "&beside=1").json(), Json({{"text", "a grey cat\n"}, {"labelled", true}}));
  // Without beside=1 the text route opens the very file the boxes route wrote, so it returns the
  // box line as plain text.
  EXPECT_EQ(get(text).json()["text"], "3 0.500000 0.250000 1.000000 0.125000\n");
  // 20 006 bytes are sent, but the limit counts what is left after trimming, exactly 20 000.
  const std::string long_text = "   " + std::string(20'000, 'w') + "  \n";
  EXPECT_EQ(put(text + "&beside=1", Json{{"text", long_text}}.dump()).status, 200u);
  auto too_long = put(text + "&beside=1", Json{{"text", std::string(20'001, 'w')}}.dump());
  EXPECT_EQ(too_long.status, 400u);
  EXPECT_EQ(too_long.error(), "a label's text is 20 000 letters at most");
  EXPECT_EQ(put(text, R"({"text": 5})").error(), "give the text");

  // An empty list still labels the picture: "boxes" 0, not null.
  ASSERT_EQ(put("/data/v1/sets/yolo/label/boxes?file=street.png", boxes_of(Json::array())).status,
            200u);
  // read_file gives an empty string for a missing file too; the count of 0 in the list below is
  // what shows that the label file exists.
  EXPECT_EQ(read_file(folder / "street.txt"), "");
  const Json pictures = get("/data/v1/sets/yolo/label").json()["pictures"];
  // The count for cat1.jpg comes from labels/train: the text beside the picture has no box line in
  // it.
  EXPECT_EQ(pictures, Json::parse(R"([{"file": "images/train/cat1.jpg", "boxes": 1, "auto": false},
                                      {"file": "street.png", "boxes": 0, "auto": false}])"));
}

TEST_F(DataOnServe, FilesThatAreNotTheSetsGive404) {
  const fs::path folder = tmp() / "escapes";
  write_file(folder / "in.png", tiny_png(1, 1, 1));
  write_file(folder / "notes.txt", "n");
  write_file(folder / "anim.gif", "GIF89a");
  // A real picture just outside the set, so that the paths leading to it are refused for where
  // they lead and not because nothing is there.
  write_file(tmp() / "secret.jpg", tiny_png(1, 1, 2));
  // Through this link out/secret.jpg looks like a path inside the set, so comparing the text of
  // the path would not be enough to refuse it.
  fs::create_directory_symlink(tmp(), folder / "out");
  write_file(folder / "images" / "cat.jpg", tiny_png(1, 1, 3));
  label_set(sets(), "escapes", folder);
  // In turn: a parent folder, the same with its dots encoded, an absolute path, a link that leads
  // out, two existing files of kinds the routes do not take, and a name that does not exist.
  for (const char* file : {"..%2Fsecret.jpg", "%2e%2e%2Fsecret.jpg",
                           "%2F"
                           "etc%2Fsecret.jpg",
                           "out%2Fsecret.jpg", "notes.txt", "anim.gif", "missing.png"}) {
    SCOPED_TRACE(file);
    const std::string q = std::string("?file=") + file;
    EXPECT_EQ(get("/data/v1/sets/escapes/label/boxes" + q).error(), "no such picture in the set");
    EXPECT_EQ(get("/data/v1/sets/escapes/label/image" + q).error(), "no such picture in the set");
    EXPECT_EQ(put("/data/v1/sets/escapes/label/text" + q, R"({"text": "x"})").error(),
              "no such file in the set");
  }
  EXPECT_EQ(get("/data/v1/sets/nobody/label/boxes?file=in.png").error(), "no such data set");

  // A labels folder that leads out of the set: nothing is read or written through it.
  fs::create_directories(tmp() / "elsewhere");
  fs::create_directory_symlink(tmp() / "elsewhere", folder / "labels");
  // The box itself is valid, so the 404 can only come from where the label would be written,
  // labels/cat.txt behind the link.
  auto through = put("/data/v1/sets/escapes/label/boxes?file=images/cat.jpg",
                     boxes_of({{1, 0.5, 0.5, 0.5, 0.5}}));
  EXPECT_EQ(through.status, 404u);
  EXPECT_EQ(through.error(), "no such picture in the set");
  EXPECT_TRUE(fs::is_empty(tmp() / "elsewhere"));
}

TEST_F(DataOnServe, RefusedBoxesChangeNothing) {
  const fs::path folder = tmp() / "refused";
  write_file(folder / "p.png", tiny_png(1, 1, 1));
  write_file(folder / "p.txt", "1 0.5 0.5 0.5 0.5\n");
  write_file(folder / (std::string(245, 'l') + ".png"), tiny_png(1, 1, 1));
  write_file(folder / (std::string(245, 'l') + ".txt"), "0 0.5 0.5 0.5 0.5\n");
  label_set(sets(), "refused", folder);
  const std::string target = "/data/v1/sets/refused/label/boxes?file=p.png";
  const Json one = {{"cls", 1}, {"x", 0.5}, {"y", 0.5}, {"w", 0.5}, {"h", 0.5}};
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  };
  // Some bodies are raw text because a Json value could not carry them: it keeps one value per
  // key, and 2e0 would be dumped as 2.0. A class must be written as a whole number, so 2e0 is
  // refused although it equals 2.
  const Case cases[] = {
      {"cls 2.5", R"({"boxes": [{"cls": 2.5, "x": 0, "y": 0, "w": 1, "h": 1}]})", "give the boxes"},
      {"cls -1", R"({"boxes": [{"cls": -1, "x": 0, "y": 0, "w": 1, "h": 1}]})", "give the boxes"},
      {"cls 2e0", R"({"boxes": [{"cls": 2e0, "x": 0, "y": 0, "w": 1, "h": 1}]})", "give the boxes"},
      {"a key twice", R"({"boxes": [], "boxes": []})", "give the boxes"},
      {"a short array", R"({"boxes": [[1, 0.5, 0.5, 0.5]]})", "give the boxes"},
      {"1001 boxes", boxes_of(Json(std::vector<Json>(1001, one))),
       "a picture holds 1000 boxes at most"},
      {"w 0", boxes_of({{1, 0.5, 0.5, 0, 0.5}}),
       "a box is said in fractions of the picture, inside it"},
      {"x 1.5", boxes_of({{1, 1.5, 0.5, 0.5, 0.5}}),
       "a box is said in fractions of the picture, inside it"},
      {"y -0.1", boxes_of({{1, 0.5, -0.1, 0.5, 0.5}}),
       "a box is said in fractions of the picture, inside it"},
      {"a class of 101 bytes", boxes_of(Json::array({one}), Json::array({std::string(101, 'c')})),
       "a class name is one line, 100 letters at most"},
      {"a class with a line break", boxes_of(Json::array({one}), Json::array({"cat\ndog"})),
       "a class name is one line, 100 letters at most"},
      {"a blank class", boxes_of(Json::array({one}), Json::array({"   "})),
       "a class name is one line, 100 letters at most"},
      {"1001 classes", boxes_of(Json::array({one}), Json(std::vector<std::string>(1001, "c"))),
       "a class name is one line, 100 letters at most"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = put(target, c.body);
    EXPECT_EQ(answer.status, 400u);
    EXPECT_EQ(answer.error(), c.error);
  }
  // The cases with a bad class carry a valid box, so the untouched file also shows that the
  // classes are checked before the boxes are written.
  EXPECT_EQ(read_file(folder / "p.txt"), "1 0.5 0.5 0.5 0.5\n");
  EXPECT_FALSE(fs::exists(folder / "classes.txt"));
  // The edges are inside.
  EXPECT_EQ(put(target, boxes_of(Json(std::vector<Json>(1000, {4294967295u, 1, 1, 1, 1})),
                                 Json::array({std::string(100, 'c')})))
                .status,
            200u);

  // A save that cannot be written is the system's words, and the old file stays whole: the label
  // of a picture whose name is near the longest a name may be has room for no temporary name
  // beside it.
  const std::string stem(245, 'l');
  // The name with its extension is 249 bytes; where a file name may have 255, only 6 are left for
  // a temporary suffix.
  const auto failed =
      put("/data/v1/sets/refused/label/boxes?file=" + stem + ".png", boxes_of(Json::array({one})));
  EXPECT_EQ(failed.status, 500u) << failed.body;
  EXPECT_FALSE(failed.error().empty());
  EXPECT_EQ(read_file(folder / (stem + ".txt")), "0 0.5 0.5 0.5 0.5\n");
  // Each line is 47 bytes: 10 digits of class, four times a space and 1.000000 (36), and the line
  // break. The failed save left this picture's file alone.
  EXPECT_EQ(read_file(folder / "p.txt").size(), 1000u * 47);
}

TEST_F(DataOnServe, SavedBoxesEndOnlyThatPicturesAutoMark) {
  const fs::path folder = tmp() / "auto";
  write_file(folder / "a.png", tiny_png(1, 1, 1));
  write_file(folder / "b.png", tiny_png(1, 1, 2));
  // The marks are keyed by the picture's path in the set.
  write_file(folder / "auto.json", R"({"a.png": {"model": "m"}, "b.png": {"model": "m"}})");
  label_set(sets(), "auto", folder);
  auto marked = get("/data/v1/sets/auto/label").json()["pictures"];
  EXPECT_EQ(marked[0]["auto"], true);
  EXPECT_EQ(marked[1]["auto"], true);

  // Saving a text leaves the mark in place; only the boxes saved next for a.png take one away.
  ASSERT_EQ(put("/data/v1/sets/auto/label/text?file=b.png", R"({"text": "b"})").status, 200u);
  ASSERT_EQ(
      put("/data/v1/sets/auto/label/boxes?file=a.png", boxes_of({{0, 0.5, 0.5, 1, 1}})).status,
      200u);
  EXPECT_EQ(Json::parse(read_file(folder / "auto.json")),
            Json::parse(R"({"b.png": {"model": "m"}})"));
  const auto after = get("/data/v1/sets/auto/label").json()["pictures"];
  // The text "b" makes a label file without a box line, so b.png counts 0 instead of null and
  // keeps its mark.
  EXPECT_EQ(after, Json::parse(R"([{"file": "a.png", "boxes": 1, "auto": false},
                                   {"file": "b.png", "boxes": 0, "auto": true}])"));
}

}  // namespace
}  // namespace tavrin::data_system
