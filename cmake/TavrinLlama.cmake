# The patched inference library (llama.cpp + ggml), built by scripts/setup-llama outside the repository.
#
# Provides, for every flavour whose build is present:
#   tavrin::llama-<flavour>   link target (static libllama + ggml with its backends, include paths)
#   TAVRIN_LLAMA_FLAVOURS     the flavours present, in the order base, avx2, vulkan
#   TAVRIN_LLAMA_CPU_FLAVOUR  the CPU flavour that tests link (base when present, else avx2)
#   TAVRIN_LLAMA_SOURCE_DIR   the patched source (its src/ holds llama-ext.h, used by tests only)
#   TAVRIN_LLAMA_VOCAB_DIR    the vocab-only GGUF files of the pristine source
#   TAVRIN_LLAMA_VERSION      the library's version, as scripts/setup-llama names it alone
# The build folder is the one setup-llama keys by the patch files and the build options, inside the
# folder of the version: <cache>/llama/<version>/p-<key>.
file(GLOB _tavrin_patches ${CMAKE_SOURCE_DIR}/engine/patches/*.patch)
list(SORT _tavrin_patches)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_tavrin_patches} ${CMAKE_SOURCE_DIR}/scripts/setup-llama)
execute_process(
  COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/setup-llama --work-dir
  OUTPUT_VARIABLE _tavrin_work OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _tavrin_work_result)
if(NOT _tavrin_work_result EQUAL 0 OR _tavrin_work STREQUAL "")
  message(FATAL_ERROR "scripts/setup-llama --work-dir failed: run scripts/setup")
endif()
set(TAVRIN_LLAMA_SOURCE_DIR "${_tavrin_work}/src")
get_filename_component(_tavrin_llama_root "${_tavrin_work}" DIRECTORY)
get_filename_component(TAVRIN_LLAMA_VERSION "${_tavrin_llama_root}" NAME)
set(TAVRIN_LLAMA_VOCAB_DIR "${_tavrin_llama_root}/src/models")

set(TAVRIN_LLAMA_FLAVOURS "")
foreach(_f base avx2 vulkan)
  set(_b "${_tavrin_work}/build/${_f}")
  if(NOT EXISTS "${_b}/.done")
    continue()
  endif()
  set(_libs "${_b}/src/libllama.a" "${_b}/ggml/src/libggml.a" "${_b}/ggml/src/libggml-cpu.a")
  set(_extra "")
  if(_f STREQUAL "vulkan")
    find_package(Vulkan QUIET)
    if(NOT Vulkan_FOUND)
      message(WARNING "the vulkan flavour of the inference library is built but Vulkan was not found: skipped")
      continue()
    endif()
    list(APPEND _libs "${_b}/ggml/src/ggml-vulkan/libggml-vulkan.a")
    set(_extra Vulkan::Vulkan)
  endif()
  list(APPEND _libs "${_b}/ggml/src/libggml-base.a")
  add_library(tavrin-llama-${_f} INTERFACE)
  target_include_directories(tavrin-llama-${_f} SYSTEM INTERFACE
    "${TAVRIN_LLAMA_SOURCE_DIR}/include" "${TAVRIN_LLAMA_SOURCE_DIR}/ggml/include")
  # the static libraries refer to each other: resolve them as one group
  target_link_libraries(tavrin-llama-${_f} INTERFACE
    "-Wl,--start-group" ${_libs} "-Wl,--end-group" ${_extra} Threads::Threads -lm -ldl)
  add_library(tavrin::llama-${_f} ALIAS tavrin-llama-${_f})
  list(APPEND TAVRIN_LLAMA_FLAVOURS ${_f})
endforeach()

set(TAVRIN_LLAMA_CPU_FLAVOUR "")
foreach(_f base avx2)
  if(_f IN_LIST TAVRIN_LLAMA_FLAVOURS AND TAVRIN_LLAMA_CPU_FLAVOUR STREQUAL "")
    set(TAVRIN_LLAMA_CPU_FLAVOUR ${_f})
  endif()
endforeach()

if(TAVRIN_LLAMA_FLAVOURS)
  message(STATUS "inference library ${TAVRIN_LLAMA_VERSION} (${_tavrin_work}): ${TAVRIN_LLAMA_FLAVOURS}")
else()
  message(WARNING "the inference library is not built for this patch set (${_tavrin_work}): "
                  "run scripts/setup-llama; the engine and its tests are skipped")
endif()

# visible to every folder (bench/ included), not only to the one that includes this file
set(TAVRIN_LLAMA_FLAVOURS "${TAVRIN_LLAMA_FLAVOURS}" CACHE INTERNAL "")
set(TAVRIN_LLAMA_CPU_FLAVOUR "${TAVRIN_LLAMA_CPU_FLAVOUR}" CACHE INTERNAL "")
set(TAVRIN_LLAMA_SOURCE_DIR "${TAVRIN_LLAMA_SOURCE_DIR}" CACHE INTERNAL "")
set(TAVRIN_LLAMA_VOCAB_DIR "${TAVRIN_LLAMA_VOCAB_DIR}" CACHE INTERNAL "")
set(TAVRIN_LLAMA_VERSION "${TAVRIN_LLAMA_VERSION}" CACHE INTERNAL "")
