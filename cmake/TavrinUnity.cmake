# Unity builds: each target of ours compiles its sources in batches, several files to one compiler
# run, so that the heavy headers (asio, the standard library, GoogleTest, JSON) are read and their
# shared templates generated once per batch rather than once per file.
#
# The files of a batch share one translation unit, so their file-local names (anonymous namespaces,
# static functions, using-directives) must not collide. When a new file does collide with another
# file of its target, the compiler says "redefinition of ..." or "... is ambiguous"; then either
#   - rename the file-local helper (the usual mend), or
#   - keep the file out of the batches:
#       set_source_files_properties(tests/that_test.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
#   - or, for a whole target, set its property TAVRIN_NO_UNITY:
#       set_target_properties(tavrin-x-tests PROPERTIES TAVRIN_NO_UNITY ON)
# -DTAVRIN_UNITY=OFF builds every file on its own (to find such a collision, or to check that each
# file includes what it uses).
#
# Call tavrin_use_unity_builds() once the whole tree is read.
option(TAVRIN_UNITY "compile the sources of each target in batches (unity build)" ON)
set(TAVRIN_UNITY_BATCH_SIZE 8 CACHE STRING "the most source files compiled together in one batch")

define_property(TARGET PROPERTY TAVRIN_NO_UNITY
  BRIEF_DOCS "compile this target's files one by one"
  FULL_DOCS "Set on a target whose files cannot share a translation unit.")

function(tavrin_use_unity_builds)
  if(NOT TAVRIN_UNITY)
    return()
  endif()
  _tavrin_collect_targets(${CMAKE_SOURCE_DIR} targets)  # from TavrinPch
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "EXECUTABLE" AND NOT type STREQUAL "STATIC_LIBRARY")
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(NOT "tavrin_warnings" IN_LIST libs)
      continue()  # not ours (the BLAKE3 sources)
    endif()
    get_target_property(skip ${t} TAVRIN_NO_UNITY)
    if(skip)
      continue()
    endif()
    set_target_properties(${t} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE ${TAVRIN_UNITY_BATCH_SIZE})
    # g++ warns of a type that uses an anonymous namespace when the namespace lies in a file other
    # than the one compiled (a header seen by several files). In a batch every file is such an
    # included file, so the warning would fire on each file-local test fixture and coroutine.
    target_compile_options(${t} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
    # C sources (a SIMD kernel or two) compile on their own, without the C++ precompiled headers.
    get_target_property(sources ${t} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.c$")
    if(sources)
      set_source_files_properties(${sources} TARGET_DIRECTORY ${t} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()
