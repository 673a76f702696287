# For the scripts (cmake -P) that test an install tree: install a build
# into a fresh prefix, check what it holds, build and run against it.

# Runs a command; stops the script when it fails. Its output is in
# `last_output` afterwards, without surrounding white space.
function(kernelpack_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message(STATUS "${ARGN}\n${out}${err}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}")
  endif()
  string(STRIP "${out}" out)
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

# Installs build_dir into prefix (removed first) and checks that each
# path, relative to the prefix, is there.
function(kernelpack_install_into build_dir prefix)
  file(REMOVE_RECURSE "${prefix}")
  kernelpack_run(${CMAKE_COMMAND} --install "${build_dir}" --prefix "${prefix}")
  foreach(path IN LISTS ARGN)
    if(NOT EXISTS "${prefix}/${path}")
      message(FATAL_ERROR "not installed: ${path}")
    endif()
  endforeach()
endfunction()

# Configures and builds the project in source_dir into binary_dir against
# the installed prefix.
function(kernelpack_build_against prefix source_dir binary_dir generator)
  if(NOT generator)
    set(generator "Unix Makefiles")
  endif()
  kernelpack_run(${CMAKE_COMMAND} -S "${source_dir}" -B "${binary_dir}" -G "${generator}"
                 "-DCMAKE_PREFIX_PATH=${prefix}")
  kernelpack_run(${CMAKE_COMMAND} --build "${binary_dir}")
endfunction()
