# The warnings that our own code is held to. Every target of ours links tavrin_warnings; third-party
# headers come in as SYSTEM include folders, so their warnings stay out.
#
# -Wmaybe-uninitialized stays a warning under TAVRIN_WERROR: g++ reports it from the flow of
# inlined code (false alarms inside std::map, here), so it comes and goes with the optimisation
# level and the compiler's version.
#
# -Wconversion holds for every target except those with the property TAVRIN_LOOSE_CONVERSIONS (code
# written before it was on that still narrows implicitly); a component leaves the list once its
# narrowing is made explicit.
# clang (the compiler of the tree where it is installed) is held to what g++ holds our code to: its -Wconversion
# also takes in signedness, which g++'s leaves to -Wsign-conversion; it warns of designated
# initializers that leave fields to their defaults, which our records do on purpose; libstdc++ 12
# calls its own deprecated std::get_temporary_buffer, which clang reports; and it does not know
# g++'s own warnings that some targets turn off.
set(_tavrin_clang_as_gxx -Wno-sign-conversion -Wno-missing-designated-field-initializers
    -Wno-deprecated-declarations -Wno-unknown-warning-option)
option(TAVRIN_WERROR "treat warnings in our own code as errors (on in scripts/test and CI)" OFF)

add_library(tavrin_warnings INTERFACE)
target_compile_options(tavrin_warnings INTERFACE
  -Wall -Wextra -Wshadow
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>
  $<$<NOT:$<BOOL:$<TARGET_PROPERTY:TAVRIN_LOOSE_CONVERSIONS>>>:-Wconversion>
  "$<$<BOOL:${TAVRIN_WERROR}>:-Werror;-Wno-error=maybe-uninitialized>"
  "$<$<CXX_COMPILER_ID:Clang>:${_tavrin_clang_as_gxx}>")
define_property(TARGET PROPERTY TAVRIN_LOOSE_CONVERSIONS
  BRIEF_DOCS "the target's code is not yet held to -Wconversion"
  FULL_DOCS "Set on the targets whose implicit narrowing conversions are not yet made explicit.")
