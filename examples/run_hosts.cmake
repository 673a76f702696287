# cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=... -DPYTHON=... [-DGENERATOR=...] -P run_hosts.cmake
#
# Installs the build into WORK_DIR/prefix and runs the two example hosts
# against the install tree alone: the C host built from the installed
# headers, the Python host reading the installed manifest.
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/install_tree.cmake")
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
set(plugins "${prefix}/lib/kernelpack")
set(manifest "${prefix}/share/kernelpack/kernels.json")
kernelpack_install_into("${BUILD_DIR}" "${prefix}"
  share/kernelpack/kernels.json include/kernelpack/slots.h lib/kernelpack/dot_40.so)

kernelpack_build_against("${prefix}" "${SOURCE_DIR}/c_host" "${WORK_DIR}/c_host" "${GENERATOR}")
kernelpack_run("${WORK_DIR}/c_host/kernelpack_c_host" "${plugins}")

kernelpack_run("${PYTHON}" "${SOURCE_DIR}/python_host/host.py" "${manifest}" "${plugins}")
file(REMOVE_RECURSE "${WORK_DIR}")
