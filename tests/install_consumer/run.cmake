# cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_DIR=... [-DGENERATOR=...] -P run.cmake
#
# Installs the build into WORK_DIR/prefix, then checks what a host author
# gets: the CMake package (a consumer project built with find_package that
# loads and calls a kernel from the installed folder), kernelpack.pc with
# its plugindir, and the installed kpack finding its kernels on its own.
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/install_tree.cmake")
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")

kernelpack_install_into("${BUILD_DIR}" "${prefix}"
  lib/kernelpack/rowshift_1x40.so include/kernelpack/contract.h include/kernelpack/slots.h
  include/kernelpack/host/host.h include/kernelpack/catalog/catalog.h
  bin/kpack share/kernelpack/pack.golden share/kernelpack/kernels.json
  lib/cmake/kernelpack/kernelpackConfig.cmake lib/pkgconfig/kernelpack.pc)

kernelpack_build_against("${prefix}" "${CONSUMER_DIR}" "${WORK_DIR}/consumer" "${GENERATOR}")
kernelpack_run("${WORK_DIR}/consumer/consumer")
if(NOT last_output MATCHES "lib/kernelpack/rowshift_1x40.so returned 0")
  message(FATAL_ERROR "the consumer did not call the installed kernel")
endif()

find_program(PKG_CONFIG NAMES pkgconf pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} "${prefix}/lib/pkgconfig")
kernelpack_run(${PKG_CONFIG} --variable=plugindir kernelpack)
string(STRIP "${last_output}" plugindir)
if(NOT plugindir STREQUAL "${prefix}/lib/kernelpack")
  message(FATAL_ERROR "kernelpack.pc: plugindir is ${plugindir}, not ${prefix}/lib/kernelpack")
endif()

# The installed kpack's default folder and golden file are the installed
# ones. (The contract checks are verify's business, tested with the build.)
unset(ENV{KERNELPACK_KERNEL_DIR})
kernelpack_run("${prefix}/bin/kpack" verify --only rowshift_1x40,rowshift_32x40 --skip contract --trials 20)
if(NOT last_output MATCHES "kernels in ${prefix}/lib/kernelpack:"
   OR NOT last_output MATCHES "golden vectors from ${prefix}/share/kernelpack/pack.golden")
  message(FATAL_ERROR "the installed kpack does not default to the installed kernels and golden file")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
