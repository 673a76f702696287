# cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=... -DPYTHON=... [-DGENERATOR=...] -P run_hosts.cmake
#
# Installs the build into WORK_DIR/prefix and runs the two example hosts
# against the install tree alone: the C host built from the installed
# headers, the Python host reading the installed manifest.
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message(STATUS "${ARGN}\n${out}${err}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
set(plugins "${prefix}/lib/kernelpack")
set(manifest "${prefix}/share/kernelpack/kernels.json")
foreach(path "${manifest}" "${prefix}/include/kernelpack/slots.h" "${plugins}/dot_40.so")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()

if(NOT GENERATOR)
  set(GENERATOR "Unix Makefiles")
endif()
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/c_host" -B "${WORK_DIR}/c_host" -G "${GENERATOR}"
    "-DCMAKE_PREFIX_PATH=${prefix}")
run(${CMAKE_COMMAND} --build "${WORK_DIR}/c_host")
run("${WORK_DIR}/c_host/kernelpack_c_host" "${plugins}")

run("${PYTHON}" "${SOURCE_DIR}/python_host/host.py" "${manifest}" "${plugins}")
file(REMOVE_RECURSE "${WORK_DIR}")
