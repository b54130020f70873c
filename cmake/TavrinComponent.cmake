# tavrin_component(NAME [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...])
# A library from include/ and src/ of the current folder, and a GoogleTest program from tests/*.cpp.
function(tavrin_component name)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS} tavrin_warnings)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(tests AND TAVRIN_BUILD_TESTS)
    tavrin_test_program(${name}-tests SOURCES ${tests} LIBS ${name} ${A_TEST_DEPS})
  endif()
endfunction()

# tavrin_test_program(NAME SOURCES ... LIBS ... [PROPERTIES ...] [LAUNCHER PROGRAM]): a GoogleTest
# program whose tests CTest lists one by one, each with the given test properties besides the time
# limit; with LAUNCHER, each test runs (and the tests are listed) as that program's arguments.
function(tavrin_test_program name)
  cmake_parse_arguments(A "" "LAUNCHER" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  if(A_LAUNCHER)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${A_LAUNCHER})
  endif()
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest_main GTest::gmock tavrin-test-setup-failure tavrin_warnings)
  target_compile_definitions(${name} PRIVATE
    TAVRIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TAVRIN_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set_target_properties(${name} PROPERTIES TAVRIN_TEST_PROGRAM ON)
  if(TAVRIN_QUICK_DEBUG)
    # In the checking build the tests' own code (fixtures, assertions, the tests' coroutines) is
    # compiled without optimisation: most of a test file's compile time goes to optimising its
    # expanded assertions, while the code under test keeps -Og in its libraries.
    target_compile_options(${name} PRIVATE -O0)
  endif()
  # The system tests take the longest: CTest starts them first when it has no times of its own yet
  # (a fresh build), so that the short tests fill the processors around them rather than after.
  # Each of them starts members, engines or workers that keep more than one processor busy while
  # they start: it takes two of CTest's slots (the suite counts two a processor), so that no more of
  # them run at once than there are processors.
  set(cost)
  string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${CMAKE_SOURCE_DIR}/tests/system/" at)
  if(at EQUAL 0)
    set(cost COST 1000)
    if(NOT "PROCESSORS" IN_LIST A_PROPERTIES)
      list(APPEND cost PROCESSORS 2)
    endif()
  endif()
  # A test that must run while nothing else does (RUN_SERIAL) is labelled "alone": scripts/test runs
  # those after the rest and after its own checks beside them, whose processor time would count as
  # the owner's use of the device for the members such a test starts. Such a test takes no label of
  # its own (a list cannot pass through the test discovery).
  set(properties ${A_PROPERTIES})
  if("RUN_SERIAL" IN_LIST properties)
    if("LABELS" IN_LIST properties)
      message(FATAL_ERROR "${name}: a test that runs alone is labelled \"alone\" and takes no other label")
    endif()
    list(APPEND properties LABELS alone)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 600 ${cost} ${properties})
endfunction()

# Adds every direct child folder of DIR that has a CMakeLists.txt, in name order.
function(tavrin_add_children dir)
  file(GLOB children LIST_DIRECTORIES true ${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# tavrin_optimize_when_checking(TARGET): a library whose code the tests run hot (the JSON reader, the
# fixture models' weights, frame conversions) compiles at -O1 in clang's checking build, whose other
# code is not optimised: unoptimised and sanitized, such code took twice to three times as long in
# the tests. Such a target compiles without the shared precompiled header, made at -O0.
function(tavrin_optimize_when_checking target)
  if(TAVRIN_QUICK_DEBUG AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -O1)
    set_target_properties(${target} PROPERTIES TAVRIN_NO_PCH ON)
  endif()
endfunction()

# tavrin_tests_run_engines(TARGET): a test program that starts real engine programs on a fixture
# model made by the fixture tool. It learns where the engines lie, and it is built after them; both
# are defined later in the tree than most tests, so the dependency is added once the whole tree is
# read.
function(tavrin_tests_run_engines target)
  target_compile_definitions(${target} PRIVATE TAVRIN_ENGINE_BIN_DIR="${CMAKE_BINARY_DIR}/engine/bin")
  # A deferred call reads its arguments when it runs: the target's name goes in as written now.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _tavrin_depend_on_engines [[${target}]])")
endfunction()

function(_tavrin_depend_on_engines target)
  foreach(t tavrin-fixture-tool ${TAVRIN_ENGINE_PROGRAMS})
    if(TARGET ${t})
      add_dependencies(${target} ${t})
    endif()
  endforeach()
endfunction()
