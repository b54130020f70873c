// The tray's presence item, run once: the app's own confirmation with the verifier and the node's
// data folder given, as the person at the desktop would choose the item; the item's text ends the
// output as "item: " and the text.
#include <cstdio>
#include <string>

#include "tavrin/desktop/core/presence.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s VERIFIER DATA_FOLDER\n", argv[0]);
    return 2;
  }
  const std::string text = tavrin::desktop::core::confirm_presence(std::string(argv[1]), argv[2]);
  std::printf("item: %s\n", text.c_str());
  return 0;
}
