// The address sanitizer's defaults for every sanitized program of this tree (linked into each one
// by the top CMakeLists.txt). A program that needs others of its own defines
// tavrin_sanitizer_options(), whose text is then taken instead (it keeps handle_sigill too).
// The definition here is a strong one: clang links the sanitizer's runtime into each program with a
// weak definition of its own, which a weak one here would not always win against.
//
// handle_sigill: the checking build stops at a trap instruction where an undefined-behaviour check
// fails; with it the sanitizer prints the stack of that trap, file and line, before the program
// ends.
extern "C" __attribute__((weak)) const char* tavrin_sanitizer_options();

extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return tavrin_sanitizer_options != nullptr ? tavrin_sanitizer_options() : "handle_sigill=1";
}
