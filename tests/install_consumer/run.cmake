# cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_DIR=... [-DGENERATOR=...] -P run.cmake
#
# Installs the build into WORK_DIR/prefix, then checks what a host author
# gets: the CMake package (a consumer project built with find_package that
# loads and calls a kernel from the installed folder), kernelpack.pc with
# its plugindir, and the installed kpack finding its kernels on its own.
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message(STATUS "${ARGN}\n${out}${err}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

foreach(path lib/kernelpack/rowshift_1x40.so include/kernelpack/contract.h
             include/kernelpack/host/host.h include/kernelpack/catalog/catalog.h
             bin/kpack share/kernelpack/pack.golden lib/cmake/kernelpack/kernelpackConfig.cmake
             lib/pkgconfig/kernelpack.pc)
  if(NOT EXISTS "${prefix}/${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()

if(NOT GENERATOR)
  set(GENERATOR "Unix Makefiles")
endif()
run(${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${WORK_DIR}/consumer" -G "${GENERATOR}"
    "-DCMAKE_PREFIX_PATH=${prefix}")
run(${CMAKE_COMMAND} --build "${WORK_DIR}/consumer")
run("${WORK_DIR}/consumer/consumer")
if(NOT last_output MATCHES "lib/kernelpack/rowshift_1x40.so returned 0")
  message(FATAL_ERROR "the consumer did not call the installed kernel")
endif()

find_program(PKG_CONFIG NAMES pkgconf pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} "${prefix}/lib/pkgconfig")
run(${PKG_CONFIG} --variable=plugindir kernelpack)
string(STRIP "${last_output}" plugindir)
if(NOT plugindir STREQUAL "${prefix}/lib/kernelpack")
  message(FATAL_ERROR "kernelpack.pc: plugindir is ${plugindir}, not ${prefix}/lib/kernelpack")
endif()

# The installed kpack's default folder and golden file are the installed
# ones. (The contract checks are verify's business, tested with the build.)
unset(ENV{KERNELPACK_KERNEL_DIR})
run("${prefix}/bin/kpack" verify --only rowshift_1x40,rowshift_32x40 --skip contract --trials 20)
if(NOT last_output MATCHES "kernels in ${prefix}/lib/kernelpack:"
   OR NOT last_output MATCHES "golden vectors from ${prefix}/share/kernelpack/pack.golden")
  message(FATAL_ERROR "the installed kpack does not default to the installed kernels and golden file")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
