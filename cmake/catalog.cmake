# The kernel list (catalog/kernels.def): what configuring needs of it, and
# the slot header the build makes from it.
#
# The list is read once, in C++ (catalog/catalog.cpp, as X-macros); the slot
# header and the manifest are written from that reading at build time. To
# configure, CMake needs only each kernel's name, source folder and maths
# import: the KERNEL lines (cmake/kernel_list.cmake). kernelpack_write_slots checks that
# they are the catalog's, kernel by kernel, before it writes the header.
#
# Sets, in the including scope:
#   KERNELPACK_KERNEL_LIST          every kernel name, in catalog order
#   KERNELPACK_GROUP_<name>         its folder: kernels/<group>/<name>.cpp
#   KERNELPACK_IMPORT_<name>        its maths import (logf, expf, fmodf) or none
#   KERNELPACK_GENERATED_INCLUDE_DIR  holds kernelpack/slots.h
#   KERNELPACK_SLOTS_HEADER         that header
#   KERNELPACK_MANIFEST             the build's share/kernelpack/kernels.json
# and the target kernelpack_slots_header, which every target that includes
# kernelpack/slots.h depends on (kernelpack_contract carries it).
#
# kernelpack/slots.h is plain C: for every kernel its arity, and for every
# slot its number, element count, rank and shape, as KP_<KERNEL>_<SLOT>...
# macros, plus one argument struct per kernel with a call that fills the
# argument array from it (see docs/manifest.md).

set(KERNELPACK_KERNEL_DEF "${PROJECT_SOURCE_DIR}/catalog/kernels.def")
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${KERNELPACK_KERNEL_DEF}")
set(KERNELPACK_GENERATED_INCLUDE_DIR "${CMAKE_BINARY_DIR}/include")
set(KERNELPACK_SLOTS_HEADER "${KERNELPACK_GENERATED_INCLUDE_DIR}/kernelpack/slots.h")
set(KERNELPACK_MANIFEST "${CMAKE_BINARY_DIR}/share/kernelpack/kernels.json")

include("${CMAKE_CURRENT_LIST_DIR}/kernel_list.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/component.cmake")
kernelpack_read_kernel_lines("${KERNELPACK_KERNEL_DEF}")

# The slot header, from the C++ reading. Its writer is host code of its own,
# built from the catalog alone, so that a kernels-only build needs nothing
# but a compiler either.
add_executable(kernelpack_write_slots "${PROJECT_SOURCE_DIR}/catalog/write_slots.cpp"
  "${PROJECT_SOURCE_DIR}/catalog/catalog.cpp")
kernelpack_expose(kernelpack_write_slots catalog)
target_include_directories(kernelpack_write_slots PRIVATE "${PROJECT_SOURCE_DIR}/include")
add_custom_command(OUTPUT "${KERNELPACK_SLOTS_HEADER}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${KERNELPACK_GENERATED_INCLUDE_DIR}/kernelpack"
  COMMAND kernelpack_write_slots "${PROJECT_SOURCE_DIR}/catalog/slots.h.in"
    "${KERNELPACK_SLOTS_HEADER}" ${KERNELPACK_CONFIGURED_KERNELS}
  DEPENDS kernelpack_write_slots "${PROJECT_SOURCE_DIR}/catalog/slots.h.in"
  COMMENT "Writing the slot header include/kernelpack/slots.h"
  VERBATIM)
add_custom_target(kernelpack_slots_header DEPENDS "${KERNELPACK_SLOTS_HEADER}")

# After kernelpack_catalog exists: the manifest library (used by kpack) and the build's manifest file,
# ${KERNELPACK_MANIFEST}, regenerated whenever the catalog changes.
function(kernelpack_add_manifest)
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
