# kernelpack_expose(<target> <folder> [FILES <file>...])
#
# How one component reaches another's headers: only by linking it. Sources
# include a header by its component's folder ("checker/sandbox.h",
# "host/frame.h"), and that path resolves only on the include path of a
# target that links the component: each component's folder is reached
# through a folder of its own in the build tree,
#   <build>/components/<target>/<folder> -> <source>/<folder>
# (a symbolic link; with FILES, links to those files alone), which is the
# component target's one public include folder. The source tree itself is
# on no include path, so `#include "host/library.h"` in a component that
# does not link kernelpack_host does not compile.
function(kernelpack_expose target folder)
  cmake_parse_arguments(E "" "" "FILES" ${ARGN})
  set(root "${CMAKE_BINARY_DIR}/components/${target}")
  if(E_FILES)
    file(MAKE_DIRECTORY "${root}/${folder}")
    foreach(file IN LISTS E_FILES)
      file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${folder}/${file}" "${root}/${folder}/${file}" SYMBOLIC)
    endforeach()
  else()
    get_filename_component(parent "${root}/${folder}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${folder}" "${root}/${folder}" SYMBOLIC)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE $<BUILD_INTERFACE:${root}>)
  else()
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${root}>)
  endif()
endfunction()
