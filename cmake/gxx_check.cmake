# Writes the ninja file of the g++ check (scripts/check-gxx): one step for each compile command of
# the given configuration, which g++ runs without generating code, the files it read kept as the
# step's dependencies so that a file is read again only when it or a header changed.
# cmake -DCOMMANDS=compile_commands.json -DOUT=build.ninja -P gxx_check.cmake
foreach(v COMMANDS OUT)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "gxx_check.cmake: ${v} is not given")
  endif()
endforeach()

file(READ "${COMMANDS}" json)
string(JSON count LENGTH "${json}")
get_filename_component(out_dir "${OUT}" DIRECTORY)
set(text "# Written by cmake/gxx_check.cmake: do not edit.\n")
string(APPEND text "rule read\n  command = $cmd -fsyntax-only -w -MD -MF $out.d -MT $out && touch $out\n")
string(APPEND text "  description = g++ reads $in\n  depfile = $out.d\n  deps = gcc\n")
set(all "")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON file GET "${json}" ${i} file)
  string(JSON command GET "${json}" ${i} command)
  string(JSON dir GET "${json}" ${i} directory)
  if(NOT file MATCHES "\\.(cpp|cxx|cc)$")
    continue()  # C sources (the hash library's kernels) are the same for either compiler
  endif()
  # the object it would write: the words after -o up to the next space
  string(REGEX REPLACE " -o [^ ]+" "" command "${command}")
  string(REPLACE "$" "$$" command "cd ${dir} && ${command}")
  string(MD5 key "${file}")
  set(stamp "${out_dir}/stamps/${key}")
  string(REPLACE " " "$ " file_escaped "${file}")
  string(APPEND text "build ${stamp}: read ${file_escaped}\n  cmd = ${command}\n")
  list(APPEND all "${stamp}")
endforeach()
list(JOIN all " " all_text)
string(APPEND text "build all: phony ${all_text}\ndefault all\n")
file(WRITE "${OUT}.new" "${text}")
file(RENAME "${OUT}.new" "${OUT}")
