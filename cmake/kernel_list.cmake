# kernelpack_read_kernel_lines(def)
#
# What configuring needs of the kernel list: the KERNEL(name, folder, import)
# lines of catalog/kernels.def, one to a line, and nothing else (the list is
# read in full only by the C++ catalog). Sets, in the caller's scope,
# KERNELPACK_KERNEL_LIST (names in order), KERNELPACK_GROUP_<name>,
# KERNELPACK_IMPORT_<name> and KERNELPACK_CONFIGURED_KERNELS
# (name:folder:import each, which kernelpack_write_slots holds against the
# catalog). A KERNEL line it cannot read stops with its text. Works in
# script mode too (cmake -P), where the tests feed it broken lists.
function(kernelpack_read_kernel_lines def)
  set(names "")
  set(configured "")
  file(STRINGS "${def}" lines REGEX "^[ ]*KERNEL[ ]*\\(")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[ ]*KERNEL\\(([a-z][a-z0-9_]*), *([a-z][a-z0-9_]*), *([a-z][a-z0-9_]*)\\)")
      message(FATAL_ERROR "kernels.def: cannot read this line: ${line}")
    endif()
    list(APPEND names ${CMAKE_MATCH_1})
    list(APPEND configured "${CMAKE_MATCH_1}:${CMAKE_MATCH_2}:${CMAKE_MATCH_3}")
    set(KERNELPACK_GROUP_${CMAKE_MATCH_1} ${CMAKE_MATCH_2} PARENT_SCOPE)
    set(KERNELPACK_IMPORT_${CMAKE_MATCH_1} ${CMAKE_MATCH_3} PARENT_SCOPE)
  endforeach()
  set(KERNELPACK_KERNEL_LIST "${names}" PARENT_SCOPE)
  set(KERNELPACK_CONFIGURED_KERNELS "${configured}" PARENT_SCOPE)
endfunction()
