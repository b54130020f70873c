// The address sanitizer's defaults for every sanitized program of this tree (linked into each one
// by the top CMakeLists.txt). A program that needs others of its own defines the function itself;
// that definition wins over this weak one, and it keeps handle_sigill too.
//
// handle_sigill: the checking build stops at a trap instruction where an undefined-behaviour check
// fails; with it the sanitizer prints the stack of that trap, file and line, before the program ends.
extern "C" __attribute__((weak, visibility("default"))) const char* __asan_default_options() {
  return "handle_sigill=1";
}
