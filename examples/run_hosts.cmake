# cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=... -DPYTHON=... -DPYTHONDIR=... [-DGENERATOR=...]
#       -P run_hosts.cmake
#
# Installs the build into WORK_DIR/prefix and runs the two example hosts
# against the install tree alone: the C host built from the installed
# headers, the Python host on the installed kernelpack package (PYTHONDIR,
# relative to the prefix), which finds the installed kernels by itself.
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/install_tree.cmake")
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
set(plugins "${prefix}/lib/kernelpack")
kernelpack_install_into("${BUILD_DIR}" "${prefix}"
  share/kernelpack/kernels.json include/kernelpack/slots.h lib/kernelpack/dot_40.so
  ${PYTHONDIR}/kernelpack/_api.py)

kernelpack_build_against("${prefix}" "${SOURCE_DIR}/c_host" "${WORK_DIR}/c_host" "${GENERATOR}")
kernelpack_run("${WORK_DIR}/c_host/kernelpack_c_host" "${plugins}")

kernelpack_run(${CMAKE_COMMAND} -E env "PYTHONPATH=${prefix}/${PYTHONDIR}" PYTHONDONTWRITEBYTECODE=1
  --unset=KERNELPACK_KERNEL_DIR "${PYTHON}" "${SOURCE_DIR}/python_host/host.py")
if(NOT last_output MATCHES "kernels in ${plugins}\n")
  message(FATAL_ERROR "the installed package opened other kernels than ${plugins}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
