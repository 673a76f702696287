# cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_DIR=... [-DGENERATOR=...]
#       [-DTRUSTED_HOST_DIR=... -DWRONG_DIR=...] [-DPYTHON=... -DPYTHONDIR=...] -P run.cmake
#
# Installs the build into WORK_DIR/P, then checks what a host author gets,
# with the default kernel folder throughout (no KERNELPACK_KERNEL_DIR):
# the CMake package (a program and a shared library built on the host
# library, every installed header compiled alone), kernelpack.pc for a host
# in C, the trust component (examples/trusted_host, on the installed
# kernels and on a wrong library in WRONG_DIR), and the installed kpack; and that KERNELPACK_KERNEL_DIR overrides. Then moves P to Q and checks it all again
# from Q, and installs once more with DESTDIR under another prefix.
file(REMOVE_RECURSE "${WORK_DIR}")
if(NOT GENERATOR)
  set(GENERATOR "Unix Makefiles")
endif()
unset(ENV{KERNELPACK_KERNEL_DIR})
unset(ENV{CMAKE_PREFIX_PATH})
find_program(PKG_CONFIG NAMES pkgconf pkg-config REQUIRED)
find_program(C_COMPILER NAMES cc gcc clang REQUIRED)

include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/install_tree.cmake")

function(expect what pattern)
  if(NOT last_output MATCHES "${pattern}")
    message(FATAL_ERROR "${what}: expected \"${pattern}\" in:\n${last_output}")
  endif()
endfunction()

# Every document that an installed document or header names
# (docs/<name>.md, examples/...) is installed: the documentation keeps the
# source tree's layout under <docdir>.
function(check_references prefix)
  set(doc "${prefix}/share/doc/kernelpack")
  file(GLOB_RECURSE texts "${doc}/*.md" "${doc}/*.h" "${prefix}/include/*.h" "${prefix}/share/man/*")
  set(seen 0)
  foreach(text IN LISTS texts)
    file(READ "${text}" body)
    string(REGEX MATCHALL "(docs/[a-z_]+\\.md|examples/(c|python)_host)" refs "${body}")
    foreach(ref IN LISTS refs)
      math(EXPR seen "${seen} + 1")
      if(NOT EXISTS "${doc}/${ref}")
        message(FATAL_ERROR "${text} names ${ref}, which is not installed")
      endif()
    endforeach()
  endforeach()
  if(seen LESS 5)
    message(FATAL_ERROR "the installed documents name only ${seen} others: is the layout the source's?")
  endif()
endfunction()

# Everything a host author uses, from the installed tree at `prefix`.
function(check_prefix prefix tag)
  foreach(path lib/kernelpack/rowshift_1x40.so include/kernelpack/contract.h
               include/kernelpack/host.h include/kernelpack/catalog.h
               bin/kpack share/kernelpack/pack.golden lib/cmake/kernelpack/kernelpackConfig.cmake
               lib/pkgconfig/kernelpack.pc lib/pkgconfig/kernelpack-host.pc
               share/doc/kernelpack/README.md share/doc/kernelpack/LICENSE
               share/doc/kernelpack/examples/c_host/main.c
               share/doc/kernelpack/examples/python_host/host.py
               share/man/man1/kpack.1 share/kernelpack/kernels.json)
    if(NOT EXISTS "${prefix}/${path}")
      message(FATAL_ERROR "not installed: ${path}")
    endif()
  endforeach()
  set(kernel "${prefix}/lib/kernelpack/rowshift_1x40.so")
  check_references("${prefix}")

  # The CMake package: a program and a shared library on the host library.
  set(build "${WORK_DIR}/consumer-${tag}")
  kernelpack_run(${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${build}" -G "${GENERATOR}"
      "-DCMAKE_PREFIX_PATH=${prefix}")
  kernelpack_run(${CMAKE_COMMAND} --build "${build}")
  kernelpack_run("${build}/consumer")
  expect("the program on the host library" "program: rowshift_1x40 from ${kernel} returned 0")
  expect("the shared library on the host library" "plugin: rowshift_1x40 from ${kernel} returned 0")

  # pkg-config: the C host needs the contract header and plugindir only,
  # and kernelpack.pc names no C++ library. The folders are canonical, the
  # prefix the install's own; a tree moved or staged after installing
  # needs --define-prefix (ARGV2), which takes the prefix from the file's place.
  set(ENV{PKG_CONFIG_PATH} "${prefix}/lib/pkgconfig")
  set(PKG_CONFIG ${PKG_CONFIG} ${ARGV2})
  kernelpack_run(${PKG_CONFIG} --cflags kernelpack-host)
  if(NOT last_output STREQUAL "-I${prefix}/include")
    message(FATAL_ERROR "kernelpack-host.pc: Cflags are \"${last_output}\", not -I${prefix}/include")
  endif()
  kernelpack_run(${PKG_CONFIG} --libs kernelpack-host)
  if(NOT last_output STREQUAL "-L${prefix}/lib -lkernelpack_host")
    message(FATAL_ERROR "kernelpack-host.pc: Libs are \"${last_output}\"")
  endif()
  kernelpack_run(${PKG_CONFIG} --libs kernelpack)
  if(last_output MATCHES "kernelpack_host")
    message(FATAL_ERROR "kernelpack.pc links the C++ host library: ${last_output}")
  endif()
  kernelpack_run(${PKG_CONFIG} --variable=plugindir kernelpack)
  set(plugindir "${last_output}")
  if(NOT plugindir STREQUAL "${prefix}/lib/kernelpack")
    message(FATAL_ERROR "kernelpack.pc: plugindir is ${plugindir}, not ${prefix}/lib/kernelpack")
  endif()
  kernelpack_run(${PKG_CONFIG} --cflags kernelpack)
  separate_arguments(cflags UNIX_COMMAND "${last_output}")
  kernelpack_run(${C_COMPILER} -std=c11 -Wall -Wextra -Werror ${cflags}
      "-DKERNELPACK_PLUGINDIR=\"${plugindir}\"" "${CONSUMER_DIR}/c_host.c"
      -o "${WORK_DIR}/c_host-${tag}" -ldl)
  kernelpack_run("${WORK_DIR}/c_host-${tag}")
  expect("the C host" "c host: ${kernel} returned 0")
  kernelpack_run(${PKG_CONFIG} --variable=manifest kernelpack)
  set(manifest "${last_output}")
  if(NOT manifest STREQUAL "${prefix}/share/kernelpack/kernels.json")
    message(FATAL_ERROR "kernelpack.pc: manifest is ${manifest}")
  endif()
  kernelpack_run(${PKG_CONFIG} --libs kernelpack-host)
  expect("kernelpack-host.pc" "-lkernelpack_host")
  unset(ENV{PKG_CONFIG_PATH})

  # A host on the trust component: the installed kernels proven and called;
  # a wrong library refused with prove's reason.
  if(TRUSTED_HOST_DIR)
    set(trusted "${WORK_DIR}/trusted-host-${tag}")
    kernelpack_build_against("${prefix}" "${TRUSTED_HOST_DIR}" "${trusted}" "${GENERATOR}")
    kernelpack_run("${trusted}/kernelpack_trusted_host")
    expect("the trusted host" "proven and loaded scale_1, incf_1 in [0-9.]+ ms\nscale_1[(]2[)] = 1.998\nincf_1[(]2[)] = 3$")
    execute_process(COMMAND "${trusted}/kernelpack_trusted_host" "${WRONG_DIR}"
      RESULT_VARIABLE rc OUTPUT_VARIABLE last_output ERROR_VARIABLE err)
    message(STATUS "the trusted host on a wrong scale_1:\n${last_output}${err}")
    if(NOT rc EQUAL 1)
      message(FATAL_ERROR "the trusted host on a wrong scale_1 ended ${rc}, not 1")
    endif()
    expect("the trusted host's refusal" "refused: scale_1.so: differs: y: the library computes .* where the definition has")
    set(ENV{PKG_CONFIG_PATH} "${prefix}/lib/pkgconfig")
    kernelpack_run(${PKG_CONFIG} --libs kernelpack-trust)
    expect("kernelpack-trust.pc" "-lkernelpack_trust -lkernelpack_host")
    unset(ENV{PKG_CONFIG_PATH})
  endif()

  # The installed Python package (PYTHONDIR under the prefix) opens the
  # installed kernels and manifest, and its verify runs the installed kpack.
  if(PYTHON)
    kernelpack_run(${CMAKE_COMMAND} -E env "PYTHONPATH=${prefix}/${PYTHONDIR}" PYTHONDONTWRITEBYTECODE=1
      "${PYTHON}" -c "import kernelpack\np = kernelpack.Pack()\nprint(p.dir, kernelpack.manifest_path(), \\
p.plus_1(a=1.5, b=2.25), p.verify(['plus_1'], '--trials', '20').passed)")
    expect("the installed Python package"
      "^${prefix}/lib/kernelpack ${prefix}/share/kernelpack/kernels.json 3.75 True$")
  endif()

  # The installed kpack's default folder and golden file are the installed
  # ones. (The contract checks are verify's business, tested with the build.)
  kernelpack_run("${prefix}/bin/kpack" verify --only rowshift_1x40,rowshift_32x40 --skip contract --trials 20)
  expect("the installed kpack's kernels" "kernels in ${prefix}/lib/kernelpack:")
  expect("the installed kpack's golden file" "golden vectors from ${prefix}/share/kernelpack/pack.golden")
endfunction()

set(p "${WORK_DIR}/P")
set(q "${WORK_DIR}/Q")
kernelpack_run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${p}")
check_prefix("${p}" p)

# KERNELPACK_KERNEL_DIR still overrides the default.
kernelpack_run(${CMAKE_COMMAND} -E env "KERNELPACK_KERNEL_DIR=${BUILD_DIR}/kernels" "${WORK_DIR}/consumer-p/consumer")
expect("the override" "program: rowshift_1x40 from ${BUILD_DIR}/kernels/rowshift_1x40.so returned 0")

# Moved: nothing installed remembers P. The program built against P finds
# the host library and, through it, the kernels in Q.
file(RENAME "${p}" "${q}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${q}/lib" "${WORK_DIR}/consumer-p/consumer"
  RESULT_VARIABLE rc OUTPUT_VARIABLE last_output ERROR_VARIABLE err)
message(STATUS "the program built against P, run from Q:\n${last_output}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the program built against P fails from Q")
endif()
expect("the moved host library" "program: rowshift_1x40 from ${q}/lib/kernelpack/rowshift_1x40.so")
check_prefix("${q}" q --define-prefix)
file(REMOVE_RECURSE "${q}")

# A packager's install: DESTDIR and a prefix of its own.
set(ENV{DESTDIR} "${WORK_DIR}/stage")
kernelpack_run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix /opt/kernelpack)
unset(ENV{DESTDIR})
check_prefix("${WORK_DIR}/stage/opt/kernelpack" stage --define-prefix)
file(READ "${WORK_DIR}/stage/opt/kernelpack/lib/pkgconfig/kernelpack.pc" pc)
if(NOT pc MATCHES "^prefix=/opt/kernelpack\n")
  message(FATAL_ERROR "the staged kernelpack.pc does not name its prefix /opt/kernelpack:\n${pc}")
endif()


# The host library's packages alone (kernels, host, dev), without the tool:
# find_package(kernelpack COMPONENTS contract host) works, kernelpack::kpack
# is not there.
set(h "${WORK_DIR}/H")
foreach(component kernels host dev)
  kernelpack_run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${h}" --component ${component})
endforeach()
if(EXISTS "${h}/bin/kpack" OR EXISTS "${h}/share/doc")
  message(FATAL_ERROR "the components kernels, host and dev install the tool or the documentation")
endif()
kernelpack_run(${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${WORK_DIR}/consumer-h" -G "${GENERATOR}"
    "-DCMAKE_PREFIX_PATH=${h}")
kernelpack_run(${CMAKE_COMMAND} --build "${WORK_DIR}/consumer-h")
kernelpack_run("${WORK_DIR}/consumer-h/consumer")
expect("the host library without the tool" "program: rowshift_1x40 from ${h}/lib/kernelpack/rowshift_1x40.so returned 0")

file(REMOVE_RECURSE "${WORK_DIR}")
