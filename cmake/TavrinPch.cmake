# Precompiled headers: the standard library headers that nearly every file includes, and fmt and
# spdlog, compiled once into a holder target whose PCH every target of ours reuses. The holder
# carries the same usage requirements as our targets (every one links tavrin-common, which brings
# fmt and spdlog), so the compiler accepts its PCH; -Winvalid-pch says so if it ever does not.
#
# Measured with g++ 12 on the sanitizer build, the list is lean on purpose: with Boost.Asio and
# nlohmann-json in it files built slower than without a PCH, and GoogleTest gained the test
# programs nothing (most of the time goes to code generation, and a larger PCH costs every file
# that loads it); the standard headers with fmt and spdlog made the libraries about a quarter
# quicker. Measure again before adding a header here.
#
# Call tavrin_use_precompiled_headers() once the whole tree is read.
option(TAVRIN_PCH "precompile the common headers and share them across targets" ON)

set(_tavrin_pch_headers
  <algorithm> <array> <chrono> <cstdint> <cstring> <expected> <filesystem> <functional> <map>
  <memory> <optional> <set> <span> <string> <string_view> <variant> <vector>
  <fmt/format.h> <spdlog/spdlog.h>)

function(_tavrin_pch_holder name)
  cmake_parse_arguments(A "" "" "HEADERS;LIBS" ${ARGN})
  set(src ${CMAKE_BINARY_DIR}/pch/${name}.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "// Holds the precompiled headers that other targets reuse.\n")
  add_library(${name} STATIC ${src})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  target_precompile_headers(${name} PRIVATE ${A_HEADERS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # a clang PCH without its build time, so that the compiler cache can reuse what uses it
    target_compile_options(${name} PRIVATE -Xclang -fno-pch-timestamp)
  endif()
endfunction()

# Every target below the given folder (recursively) that is built from our sources.
function(_tavrin_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _tavrin_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Gives every C++ target of ours that links tavrin-common (directly or through another component)
# the shared PCH, test programs included.
function(tavrin_use_precompiled_headers)
  if(NOT TAVRIN_PCH)
    return()
  endif()
  _tavrin_pch_holder(tavrin-pch HEADERS ${_tavrin_pch_headers} LIBS fmt::fmt spdlog::spdlog)
  # The test programs of the checking build compile at -O0 (TavrinComponent), and a PCH serves
  # only compiles at its own optimisation level: they get a holder of their own.
  if(TAVRIN_QUICK_DEBUG)
    _tavrin_pch_holder(tavrin-pch-tests HEADERS ${_tavrin_pch_headers} LIBS fmt::fmt spdlog::spdlog)
    target_compile_options(tavrin-pch-tests PRIVATE -O0)
  endif()
  _tavrin_collect_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(t ${targets})
    if(t MATCHES "^tavrin-pch(-tests)?$")
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "EXECUTABLE" AND NOT type STREQUAL "STATIC_LIBRARY")
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(NOT "tavrin_warnings" IN_LIST libs)
      continue()  # not ours (the BLAKE3 sources) or not built against our common headers
    endif()
    get_target_property(skip ${t} TAVRIN_NO_PCH)
    if(skip)
      continue()
    endif()
    # only targets that see the same definitions as the holders (all that use tavrin-common)
    set(uses_common FALSE)
    if(t STREQUAL "tavrin-common")
      set(uses_common TRUE)
    endif()
    set(queue ${libs})
    set(seen "")
    while(queue)
      list(POP_FRONT queue l)
      if(l IN_LIST seen OR NOT TARGET ${l})
        continue()
      endif()
      list(APPEND seen ${l})
      if(l STREQUAL "tavrin-common")
        set(uses_common TRUE)
      endif()
      get_target_property(il ${l} INTERFACE_LINK_LIBRARIES)
      if(il)
        list(APPEND queue ${il})
      endif()
      get_target_property(ltype ${l} TYPE)
      if(NOT ltype STREQUAL "INTERFACE_LIBRARY")
        get_target_property(pl ${l} LINK_LIBRARIES)
        if(pl)
          list(APPEND queue ${pl})
        endif()
      endif()
    endwhile()
    if(NOT uses_common)
      continue()
    endif()
    get_target_property(test_program ${t} TAVRIN_TEST_PROGRAM)
    if(test_program AND TARGET tavrin-pch-tests)
      target_precompile_headers(${t} REUSE_FROM tavrin-pch-tests)
    else()
      target_precompile_headers(${t} REUSE_FROM tavrin-pch)
    endif()
    # the holders are C++ only: C sources (a SIMD kernel or two) compile without
    get_target_property(sources ${t} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.c$")
    if(sources)
      set_source_files_properties(${sources} TARGET_DIRECTORY ${t} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()
