# kernelpack_add_kernel(NAME SOURCES src... [MATH]
#                       [TARGET target OUTPUT_DIRECTORY dir])
#
# Builds one kernel library, build/kernels/NAME.so, that exports only
# NAME_kernel, and installs it in <libdir>/kernelpack/. MATH links the
# system maths library (libm.so.6); nothing else is ever linked. TARGET and
# OUTPUT_DIRECTORY build a library of that name elsewhere, with the same
# flags, that is not part of the pack and not installed (a test's
# deliberately wrong kernel). The flags are the pack's own and do not
# follow the build type: kernels are the same bytes in every configuration.

set(KERNELPACK_KERNEL_DIR "${CMAKE_BINARY_DIR}/kernels" CACHE INTERNAL "")
include(GNUInstallDirs)
set(KERNELPACK_INSTALL_PLUGINDIR "${CMAKE_INSTALL_LIBDIR}/kernelpack")

set(KERNELPACK_KERNEL_COMPILE_OPTIONS
  -std=c++20 -O2
  # Baseline x86-64: SSE and SSE2, nothing newer; scalar float in SSE.
  -march=x86-64 -mtune=generic -mfpmath=sse
  # Strict IEEE single precision, every operation as written.
  -ffp-contract=off -fno-fast-math -frounding-math -fsignaling-nans -fno-math-errno
  # Freestanding: no libc calls, not even an invented memcpy or memset.
  -ffreestanding -fno-builtin -fno-tree-loop-distribute-patterns
  # No C++ runtime and nothing that would need one.
  -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-asynchronous-unwind-tables -fno-unwind-tables
  -fno-stack-protector -fno-stack-clash-protection -fcf-protection=none
  # A plug-in: position independent, one visible symbol.
  -fPIC -fno-plt -fno-semantic-interposition
  -fvisibility=hidden -fvisibility-inlines-hidden
  -Wall -Wextra -Werror)

set(KERNELPACK_KERNEL_LINK_OPTIONS
  -nostdlib -fuse-ld=bfd
  -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack -Wl,-z,defs
  -Wl,--hash-style=gnu -Wl,--build-id)

function(kernelpack_add_kernel name)
  cmake_parse_arguments(K "MATH" "TARGET;OUTPUT_DIRECTORY" "SOURCES" ${ARGN})
  set(target ${name})
  set(dir "${KERNELPACK_KERNEL_DIR}")
  if(K_TARGET)
    set(target ${K_TARGET})
    set(dir "${K_OUTPUT_DIRECTORY}")
  endif()
  set(map "${CMAKE_CURRENT_BINARY_DIR}/${name}.map")
  file(WRITE "${map}" "{\n  global: ${name}_kernel;\n  local: *;\n};\n")
  add_library(${target} MODULE ${K_SOURCES})
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/include")
  target_compile_options(${target} PRIVATE ${KERNELPACK_KERNEL_COMPILE_OPTIONS})
  target_link_options(${target} PRIVATE ${KERNELPACK_KERNEL_LINK_OPTIONS}
    "-Wl,--version-script=${map}")
  if(K_MATH)
    target_link_libraries(${target} PRIVATE m)
  endif()
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX ".so" OUTPUT_NAME "${name}"
    LIBRARY_OUTPUT_DIRECTORY "${dir}"
    LINK_DEPENDS "${map}"
    NO_SONAME ON SKIP_BUILD_RPATH ON INSTALL_RPATH ""
    CXX_VISIBILITY_PRESET hidden POSITION_INDEPENDENT_CODE ON)
  if(NOT K_TARGET)
    set_property(GLOBAL APPEND PROPERTY KERNELPACK_KERNELS ${name})
    install(TARGETS ${name} LIBRARY DESTINATION "${KERNELPACK_INSTALL_PLUGINDIR}" COMPONENT kernels)
  endif()
endfunction()
