# How the pack builds plug-ins: shared libraries loaded by a host, each
# exporting only its entries.
#
# kernelpack_add_plugin(target OUTPUT_NAME name OUTPUT_DIRECTORY dir
#                       EXPORTS pattern... SOURCES src...
#                       [INCLUDE_DIRECTORIES dir...] [MATH]
#                       [HOSTED [LIBRARIES lib...]])
#
#   Builds dir/name.so from the sources with the kernel flags below (or,
#   with HOSTED, with the flags of ordinary user code: the benchmark's
#   peers). Only the symbols matching EXPORTS stay visible (a version
#   script). MATH links the system maths library (libm.so.6); a freestanding
#   plug-in links nothing else. The flags are the pack's own and do not
#   follow the build type or the host code's options: a kernel is the same
#   bytes in every configuration.
#
# kernelpack_add_kernel(name SOURCES src... [MATH]
#                       [TARGET target OUTPUT_DIRECTORY dir])
#
#   One kernel of the pack: build/kernels/NAME.so exporting NAME_kernel,
#   installed in <libdir>/kernelpack/. TARGET and OUTPUT_DIRECTORY build a
#   library of that name elsewhere, with the same flags, that is not part of
#   the pack and not installed (a test's deliberately wrong kernel).
#
# kernelpack_plugin_directory()
#
#   Called first in a folder that defines plug-ins: drops the user's and the
#   build type's compiler and linker flags there (CMAKE_CXX_FLAGS and the
#   like are per folder, not per target). Host programs go elsewhere.

set(KERNELPACK_KERNEL_DIR "${CMAKE_BINARY_DIR}/kernels" CACHE INTERNAL "")
include(GNUInstallDirs)
set(KERNELPACK_INSTALL_PLUGINDIR "${CMAKE_INSTALL_LIBDIR}/kernelpack")

# Both compilers: baseline x86-64 (SSE and SSE2, nothing newer), strict
# IEEE single precision with every operation as written, freestanding (no
# libc calls, not even an invented memcpy or memset), no C++ runtime and
# nothing that would need one, position independent with one visible symbol.
set(KERNELPACK_KERNEL_COMPILE_OPTIONS
  -std=c++20 -O2
  -march=x86-64 -mtune=generic
  -ffp-contract=off -fno-fast-math -fno-math-errno
  -ffreestanding -fno-builtin
  -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-asynchronous-unwind-tables -fno-unwind-tables
  -fno-stack-protector -fno-stack-clash-protection -fcf-protection=none
  -fPIC -fno-plt -fno-semantic-interposition
  -fvisibility=hidden -fvisibility-inlines-hidden
  -Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Scalar float in SSE; no constant folding that assumes a rounding mode,
  # no dropped signalling NaN; no loop turned into a memcpy or memset call.
  list(APPEND KERNELPACK_KERNEL_COMPILE_OPTIONS
    -mfpmath=sse -frounding-math -fsignaling-nans -fno-tree-loop-distribute-patterns)
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Nothing more (clang keeps scalar float in SSE on x86-64). Not
  # -frounding-math: with it clang puts an x87 fwait at each compiler
  # barrier of the column sums. The kernels run in the default
  # environment anyway, so folding constants under round-to-nearest is
  # exact.
else()
  message(FATAL_ERROR "kernels build with GCC or clang, not ${CMAKE_CXX_COMPILER_ID}")
endif()

# The benchmark's peers: what a user would write, baseline x86-64 at -O2,
# no contraction, linked like any shared library.
set(KERNELPACK_HOSTED_COMPILE_OPTIONS
  -std=c++20 -O2 -march=x86-64 -mtune=generic -ffp-contract=off -fno-fast-math
  -fPIC -fvisibility=hidden -fvisibility-inlines-hidden -DNDEBUG)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KERNELPACK_HOSTED_COMPILE_OPTIONS -mfpmath=sse)
endif()

set(KERNELPACK_KERNEL_LINK_OPTIONS
  -nostdlib -fuse-ld=bfd
  -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack -Wl,-z,defs
  -Wl,--hash-style=gnu -Wl,--build-id)
set(KERNELPACK_HOSTED_LINK_OPTIONS -Wl,-z,now)

macro(kernelpack_plugin_directory)
  foreach(config "" _DEBUG _RELEASE _RELWITHDEBINFO _MINSIZEREL)
    set(CMAKE_CXX_FLAGS${config} "")
    set(CMAKE_MODULE_LINKER_FLAGS${config} "")
    set(CMAKE_SHARED_LINKER_FLAGS${config} "")
  endforeach()
endmacro()

function(kernelpack_add_plugin target)
  cmake_parse_arguments(P "MATH;HOSTED" "OUTPUT_NAME;OUTPUT_DIRECTORY"
    "EXPORTS;SOURCES;INCLUDE_DIRECTORIES;LIBRARIES" ${ARGN})
  if(NOT P_OUTPUT_NAME OR NOT P_OUTPUT_DIRECTORY OR NOT P_EXPORTS OR NOT P_SOURCES)
    message(FATAL_ERROR "kernelpack_add_plugin(${target}): OUTPUT_NAME, OUTPUT_DIRECTORY, EXPORTS and SOURCES are required")
  endif()
  # Written only when its text changes, so that a new configure relinks nothing.
  list(JOIN P_EXPORTS "; " globals)
  set(map "${CMAKE_CURRENT_BINARY_DIR}/${target}.map")
  file(CONFIGURE OUTPUT "${map}" CONTENT "{\n  global: ${globals};\n  local: *;\n};\n")

  add_library(${target} MODULE ${P_SOURCES})
  add_dependencies(${target} kernelpack_slots_header)
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/include"
    "${KERNELPACK_GENERATED_INCLUDE_DIR}" ${P_INCLUDE_DIRECTORIES})
  # The folder's options (add_compile_options, add_link_options) are the
  # host code's: replaced here, not added to.
  if(P_HOSTED)
    set(compile ${KERNELPACK_HOSTED_COMPILE_OPTIONS})
    set(link ${KERNELPACK_HOSTED_LINK_OPTIONS})
  else()
    set(compile ${KERNELPACK_KERNEL_COMPILE_OPTIONS})
    set(link ${KERNELPACK_KERNEL_LINK_OPTIONS})
  endif()
  set_property(TARGET ${target} PROPERTY COMPILE_OPTIONS ${compile})
  set_property(TARGET ${target} PROPERTY LINK_OPTIONS ${link} "-Wl,--version-script=${map}")
  target_link_libraries(${target} PRIVATE ${P_LIBRARIES})
  if(P_MATH)
    target_link_libraries(${target} PRIVATE m)
  endif()
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX ".so" OUTPUT_NAME "${P_OUTPUT_NAME}"
    LIBRARY_OUTPUT_DIRECTORY "${P_OUTPUT_DIRECTORY}"
    LINK_DEPENDS "${map}"
    NO_SONAME ON SKIP_BUILD_RPATH ON INSTALL_RPATH ""
    CXX_VISIBILITY_PRESET hidden POSITION_INDEPENDENT_CODE ON)
endfunction()

function(kernelpack_add_kernel name)
  cmake_parse_arguments(K "MATH" "TARGET;OUTPUT_DIRECTORY" "SOURCES" ${ARGN})
  set(target ${name})
  set(dir "${KERNELPACK_KERNEL_DIR}")
  if(K_TARGET)
    set(target ${K_TARGET})
    set(dir "${K_OUTPUT_DIRECTORY}")
  endif()
  set(math)
  if(K_MATH)
    set(math MATH)
  endif()
  kernelpack_add_plugin(${target} OUTPUT_NAME ${name} OUTPUT_DIRECTORY "${dir}"
    EXPORTS ${name}_kernel SOURCES ${K_SOURCES} ${math})
  if(NOT K_TARGET)
    set_property(GLOBAL APPEND PROPERTY KERNELPACK_KERNELS ${name})
    install(TARGETS ${name} LIBRARY DESTINATION "${KERNELPACK_INSTALL_PLUGINDIR}" COMPONENT kernels)
  endif()
endfunction()

# kernelpack_add_test_kernels(PREFIX p DIRECTORY dir CASES case:kernel...
#                             [TARGETS var])
#
# Test-only libraries, one for each case:kernel pair: case.cpp built as the
# kernel `kernel` (its library name and entry) into dir/case/, as target
# p_case. The targets' names go to var.
function(kernelpack_add_test_kernels)
  cmake_parse_arguments(T "" "PREFIX;DIRECTORY;TARGETS" "CASES" ${ARGN})
  set(targets "")
  foreach(entry IN LISTS T_CASES)
    string(REPLACE ":" ";" pair "${entry}")
    list(GET pair 0 case)
    list(GET pair 1 kernel)
    kernelpack_add_kernel(${kernel} SOURCES ${case}.cpp
      TARGET ${T_PREFIX}_${case} OUTPUT_DIRECTORY "${T_DIRECTORY}/${case}")
    list(APPEND targets ${T_PREFIX}_${case})
  endforeach()
  if(T_TARGETS)
    set(${T_TARGETS} ${targets} PARENT_SCOPE)
  endif()
endfunction()
