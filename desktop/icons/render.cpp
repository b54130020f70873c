// tavrin-desktop-icons: draws the app's icon from its SVG at the sizes a desktop asks for, as the
// PNG files of the hicolor theme (the window's pictures are the same files, built into the
// program).
//   tavrin-desktop-icons ICON.svg THEME_FOLDER NAME SIZE...
// writes THEME_FOLDER/SIZExSIZE/apps/NAME.png for each size.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

int failed(const std::string& text) {
  std::fputs(fmt::format("tavrin-desktop-icons: {}\n", text).c_str(), stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return failed("usage: tavrin-desktop-icons ICON.svg THEME NAME SIZE...");
  const fs::path svg = argv[1], theme = argv[2];
  const std::string name = argv[3];
  for (int i = 4; i < argc; ++i) {
    const int side = std::atoi(argv[i]);
    if (side <= 0) return failed(fmt::format("{} is no size", argv[i]));
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_scale(svg.c_str(), side, side, FALSE, &error);
    if (!pixbuf) {
      const std::string text = error ? error->message : "unknown error";
      g_clear_error(&error);
      return failed(fmt::format(
          "{} does not draw ({}): is gdk-pixbuf's SVG loader (librsvg2-common) installed?",
          svg.string(), text));
    }
    const fs::path file = theme / fmt::format("{0}x{0}", side) / "apps" / (name + ".png");
    const fs::path part = file.string() + ".part";
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    const gboolean saved = gdk_pixbuf_save(pixbuf, part.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      const std::string text = error ? error->message : "unknown error";
      g_clear_error(&error);
      return failed(fmt::format("{} was not written ({})", file.string(), text));
    }
    fs::rename(part, file, ec);
    if (ec) return failed(fmt::format("{} was not written ({})", file.string(), ec.message()));
  }
  return 0;
}
