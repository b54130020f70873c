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
#   - or, for a target whose files share helper names on purpose (test files that each keep their
#     own `start()` or `eventually()`), name its batches by hand, files whose names do not meet:
#       tavrin_unity_groups(tavrin-x-tests GROUP tests/a_test.cpp tests/b_test.cpp GROUP tests/c_test.cpp)
#     A file named in no group compiles on its own, so a new test file never meets another unasked;
#     scripts/unity-groups proposes the groups of a folder anew.
# -DTAVRIN_UNITY=OFF builds every file on its own (to find such a collision, or to check that each
# file includes what it uses).
#
# Call tavrin_use_unity_builds() once the whole tree is read.
option(TAVRIN_UNITY "compile the sources of each target in batches (unity build)" ON)
set(TAVRIN_UNITY_BATCH_SIZE 8 CACHE STRING "the most source files compiled together in one batch")

define_property(TARGET PROPERTY TAVRIN_UNITY_GROUPS
  BRIEF_DOCS "this target's batches are named by hand (tavrin_unity_groups)"
  FULL_DOCS "Set by tavrin_unity_groups(); its files without a group compile one by one.")

# tavrin_unity_groups(TARGET GROUP file... [GROUP file...]...): the batches of one target, each
# GROUP's files compiled together. Paths are relative to the calling folder.
function(tavrin_unity_groups target)
  set(n 0)
  foreach(arg ${ARGN})
    if(arg STREQUAL "GROUP")
      math(EXPR n "${n} + 1")
    elseif(n EQUAL 0)
      message(FATAL_ERROR "tavrin_unity_groups(${target}): ${arg} stands before the first GROUP")
    else()
      set_source_files_properties(${arg} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${target}-${n})
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES TAVRIN_UNITY_GROUPS ON)
endfunction()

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
    get_target_property(grouped ${t} TAVRIN_UNITY_GROUPS)
    if(grouped)
      set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    else()
      set_target_properties(${t} PROPERTIES
        UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE ${TAVRIN_UNITY_BATCH_SIZE})
    endif()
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
