# The kernel list, read from catalog/kernels.def at configure time, and the
# slot header generated from it.
#
# Sets, in the including scope:
#   KERNELPACK_KERNEL_LIST          every kernel name, in catalog order
#   KERNELPACK_KERNEL_GROUPS        the source folders under kernels/
#   KERNELPACK_GROUP_<name>         a kernel's folder: kernels/<group>/<name>.cpp
#   KERNELPACK_IMPORT_<name>        its maths import (logf, expf, fmodf) or none
#   KERNELPACK_GENERATED_INCLUDE_DIR  holds kernelpack/slots.h
#   KERNELPACK_MANIFEST             the build's share/kernelpack/kernels.json
#
# kernelpack/slots.h is plain C: for every kernel its arity, and for every
# slot its number, element count, rank and shape, as KP_<KERNEL>_<SLOT>...
# macros, plus one argument struct per kernel with a call that fills the
# argument array from it (see docs/manifest.md).

set(KERNELPACK_KERNEL_DEF "${PROJECT_SOURCE_DIR}/catalog/kernels.def")
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${KERNELPACK_KERNEL_DEF}")
set(KERNELPACK_GENERATED_INCLUDE_DIR "${CMAKE_BINARY_DIR}/include")
set(KERNELPACK_MANIFEST "${CMAKE_BINARY_DIR}/share/kernelpack/kernels.json")

include("${CMAKE_CURRENT_LIST_DIR}/kernel_list.cmake")
kernelpack_read_kernel_list("${KERNELPACK_KERNEL_DEF}" "${PROJECT_SOURCE_DIR}/catalog/slots.h.in"
  "${KERNELPACK_GENERATED_INCLUDE_DIR}/kernelpack/slots.h")

# After kernelpack_catalog exists: the generated header on its include path,
# the manifest library (used by kpack) and the build's manifest file,
# ${KERNELPACK_MANIFEST}, regenerated whenever the catalog changes.
function(kernelpack_add_manifest)
  target_include_directories(kernelpack_catalog PUBLIC
    $<BUILD_INTERFACE:${KERNELPACK_GENERATED_INCLUDE_DIR}>)
  find_package(nlohmann_json 3 REQUIRED)
  add_library(kernelpack_manifest STATIC "${PROJECT_SOURCE_DIR}/catalog/manifest.cpp")
  target_link_libraries(kernelpack_manifest PUBLIC kernelpack_catalog
    PRIVATE nlohmann_json::nlohmann_json)
  add_executable(kernelpack_write_manifest "${PROJECT_SOURCE_DIR}/catalog/write_manifest.cpp")
  target_link_libraries(kernelpack_write_manifest PRIVATE kernelpack_manifest)
  add_custom_command(OUTPUT "${KERNELPACK_MANIFEST}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/share/kernelpack"
    COMMAND kernelpack_write_manifest "${KERNELPACK_MANIFEST}"
    DEPENDS kernelpack_write_manifest
    COMMENT "Writing the manifest share/kernelpack/kernels.json"
    VERBATIM)
  add_custom_target(kernelpack_manifest_file ALL DEPENDS "${KERNELPACK_MANIFEST}")
endfunction()

# In kernels/<group>/: one plug-in for each kernel of that group.
function(kernelpack_add_catalog_kernels)
  get_filename_component(group "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  foreach(name IN LISTS KERNELPACK_KERNEL_LIST)
    if(NOT KERNELPACK_GROUP_${name} STREQUAL group)
      continue()
    endif()
    set(math "")
    if(NOT KERNELPACK_IMPORT_${name} STREQUAL "none")
      set(math MATH)
    endif()
    kernelpack_add_kernel(${name} SOURCES ${name}.cpp ${math})
  endforeach()
endfunction()
