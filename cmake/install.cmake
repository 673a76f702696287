# What `cmake --install` places under the prefix, by install component
# (`cmake --install <build> --component <name>`; a distribution's packages
# split the same way):
#
#   kernels  <libdir>/kernelpack/<name>.so   the kernels, one folder of
#                                            plug-ins (kernelpack_add_kernel)
#   host     <libdir>/libkernelpack_host.so.<version>, .so.<major>
#                                            the host library's runtime
#   dev      <includedir>/kernelpack/        contract.h and slots.h (C or
#                                            C++), host.h (frame.h and
#                                            library.h) and catalog.h (C++20)
#            <libdir>/libkernelpack_host.so  the link-time name
#            <libdir>/cmake/kernelpack/      find_package(kernelpack
#                                            [COMPONENTS contract host kpack])
#            <libdir>/pkgconfig/kernelpack.pc, kernelpack-host.pc
#            <datadir>/kernelpack/kernels.json  the manifest
#   trust    <libdir>/libkernelpack_trust.so.<version>, .so.<major>
#                                            the trust component's runtime
#   trust-dev <includedir>/kernelpack/trust.h, <libdir>/libkernelpack_trust.so,
#            <libdir>/cmake/kernelpack/kernelpackTrustTargets*.cmake
#                                            (find_package(kernelpack
#                                            COMPONENTS trust)),
#            <libdir>/pkgconfig/kernelpack-trust.pc
#   tool     <bindir>/kpack, <mandir>/man1/kpack.1,
#            <datadir>/kernelpack/pack.golden, and kernelpack::kpack for
#            the CMake package (its own export file, read when present)
#   doc      <docdir>/ README.md, LICENSE, contract.h, docs/*.md, and the
#            example hosts in C and Python under examples/
#
# find_package(kernelpack COMPONENTS host) needs kernels, host and dev, not
# the tool. Nothing installed names the build, and only the pkg-config files
# name the prefix: every other path is found relative to the file that
# needs it, so the tree may be installed with DESTDIR or moved.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KERNELPACK_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/kernelpack")
set(header_dir "${CMAKE_INSTALL_INCLUDEDIR}/kernelpack")

install(FILES include/kernelpack/contract.h DESTINATION "${header_dir}" COMPONENT dev)
install(TARGETS kernelpack_contract EXPORT kernelpackTargets)
set_target_properties(kernelpack_contract PROPERTIES EXPORT_NAME contract)
set(KERNELPACK_INSTALLED_COMPONENTS contract)

if(KERNELPACK_HOST)
  # The public headers as installed: host/host.h and catalog/catalog.h become
  # kernelpack/host.h and kernelpack/catalog.h, and their includes of one
  # another follow (<kernelpack/...>), so that the installed include folder
  # is all a host needs. Written only when the text changes.
  set(public_headers host/host.h host/frame.h host/library.h catalog/catalog.h)
  if(TARGET kernelpack_trust)
    list(APPEND public_headers trust/trust.h)
  endif()
  set(public_dir "${CMAKE_BINARY_DIR}/public/kernelpack")
  set(installed_headers)
  foreach(header ${public_headers})
    file(READ "${PROJECT_SOURCE_DIR}/${header}" text)
    string(REGEX REPLACE "#include \"(host|catalog|trust)/([a-z_]+\\.h)\"" "#include <kernelpack/\\2>"
      text "${text}")
    string(REGEX REPLACE "#include \"kernelpack/([a-z_]+\\.h)\"" "#include <kernelpack/\\1>"
      text "${text}")
    if(text MATCHES "#include \"")
      message(FATAL_ERROR "${header}: an include that the installed layout does not map")
    endif()
    get_filename_component(name "${header}" NAME)
    set(out "${public_dir}/${name}")
    set(old "")
    if(EXISTS "${out}")
      file(READ "${out}" old)
    endif()
    if(NOT old STREQUAL text)
      file(WRITE "${out}" "${text}")
    endif()
    if(header STREQUAL "trust/trust.h")
      set(trust_header "${out}")
    else()
      list(APPEND installed_headers "${out}")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${header}")
  endforeach()
  install(FILES ${installed_headers} DESTINATION "${header_dir}" COMPONENT dev)
  # The same names for a project that adds this tree with add_subdirectory.
  target_include_directories(kernelpack_host INTERFACE
    $<BUILD_INTERFACE:${CMAKE_BINARY_DIR}/public>
    $<BUILD_INTERFACE:${KERNELPACK_GENERATED_INCLUDE_DIR}>)

  # The installed host library is shared: it finds the installed kernels
  # relative to its own file (host::default_kernel_dir()), wherever the tree
  # was installed or moved to. A static library cannot: its code ends up in
  # some program anywhere on the machine.
  file(RELATIVE_PATH plugins_from_lib "/${CMAKE_INSTALL_LIBDIR}" "/${KERNELPACK_INSTALL_PLUGINDIR}")
  add_library(kernelpack_host_shared SHARED host/frame.cpp host/library.cpp catalog/catalog.cpp)
  target_include_directories(kernelpack_host_shared PRIVATE "${CMAKE_BINARY_DIR}/components/kernelpack_host"
    "${CMAKE_BINARY_DIR}/components/kernelpack_catalog" "${KERNELPACK_GENERATED_INCLUDE_DIR}")
  target_include_directories(kernelpack_host_shared INTERFACE
    $<BUILD_INTERFACE:${CMAKE_BINARY_DIR}/public> $<BUILD_INTERFACE:${KERNELPACK_GENERATED_INCLUDE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(kernelpack_host_shared PUBLIC kernelpack_contract PRIVATE ${CMAKE_DL_LIBS})
  target_compile_features(kernelpack_host_shared PUBLIC cxx_std_20)
  target_compile_definitions(kernelpack_host_shared PRIVATE
    KERNELPACK_KERNEL_DIR_FROM_LIBRARY="${plugins_from_lib}")
  set_target_properties(kernelpack_host_shared PROPERTIES
    EXPORT_NAME host OUTPUT_NAME kernelpack_host
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/install-host")
  install(TARGETS kernelpack_host_shared EXPORT kernelpackTargets
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT host NAMELINK_COMPONENT dev)
  # kernelpack::catalog: the catalog alone is part of the host library.
  add_library(kernelpack_catalog_interface INTERFACE)
  target_link_libraries(kernelpack_catalog_interface INTERFACE kernelpack_host_shared)
  set_target_properties(kernelpack_catalog_interface PROPERTIES EXPORT_NAME catalog)
  install(TARGETS kernelpack_catalog_interface EXPORT kernelpackTargets)
  list(APPEND KERNELPACK_INSTALLED_COMPONENTS host)
endif()

if(TARGET kernelpack_trust_shared)
  # The trust component: its runtime and its development files apart from
  # the host library's, as a host that wants it takes the prover's
  # dependencies with it; its targets in an export file of their own.
  install(TARGETS kernelpack_trust_shared EXPORT kernelpackTrustTargets
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT trust NAMELINK_COMPONENT trust-dev)
  install(EXPORT kernelpackTrustTargets NAMESPACE kernelpack::
    DESTINATION "${KERNELPACK_INSTALL_CMAKEDIR}" COMPONENT trust-dev)
  install(FILES "${trust_header}" DESTINATION "${header_dir}" COMPONENT trust-dev)
  list(APPEND KERNELPACK_INSTALLED_COMPONENTS trust)
endif()

if(KERNELPACK_TOOLS)
  # The tool's target in an export file of its own, so that the package
  # works without the tool installed.
  install(TARGETS kpack EXPORT kernelpackToolTargets
    RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT tool)
  install(EXPORT kernelpackToolTargets NAMESPACE kernelpack::
    DESTINATION "${KERNELPACK_INSTALL_CMAKEDIR}" COMPONENT tool)
  install(FILES golden/pack.golden DESTINATION "${CMAKE_INSTALL_DATADIR}/kernelpack" COMPONENT tool)
  set(KERNELPACK_DOC_DIR "${CMAKE_INSTALL_FULL_DOCDIR}")
  configure_file(docs/kpack.1.in "${CMAKE_BINARY_DIR}/kpack.1" @ONLY)
  install(FILES "${CMAKE_BINARY_DIR}/kpack.1" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT tool)
  list(APPEND KERNELPACK_INSTALLED_COMPONENTS kpack)
endif()

# The documentation keeps the source tree's layout, so that the documents'
# references to one another (docs/kpack.md, docs/manifest.md, ...) hold.
install(FILES README.md LICENSE include/kernelpack/contract.h
  DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT doc)
file(GLOB installed_docs CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/docs/*.md" "${PROJECT_SOURCE_DIR}/docs/*.png")
install(FILES ${installed_docs} DESTINATION "${CMAKE_INSTALL_DOCDIR}/docs" COMPONENT doc)
install(DIRECTORY examples/c_host examples/python_host examples/trusted_host
  DESTINATION "${CMAKE_INSTALL_DOCDIR}/examples" COMPONENT doc)

install(EXPORT kernelpackTargets NAMESPACE kernelpack::
  DESTINATION "${KERNELPACK_INSTALL_CMAKEDIR}" COMPONENT dev)
get_property(KERNELPACK_KERNEL_NAMES GLOBAL PROPERTY KERNELPACK_KERNELS)
set(KERNELPACK_INSTALL_GOLDEN "${CMAKE_INSTALL_DATADIR}/kernelpack/pack.golden")
set(KERNELPACK_INSTALL_MANIFEST "${CMAKE_INSTALL_DATADIR}/kernelpack/kernels.json")
configure_package_config_file(cmake/kernelpackConfig.cmake.in
  "${CMAKE_BINARY_DIR}/kernelpackConfig.cmake"
  INSTALL_DESTINATION "${KERNELPACK_INSTALL_CMAKEDIR}"
  PATH_VARS KERNELPACK_INSTALL_PLUGINDIR KERNELPACK_INSTALL_GOLDEN KERNELPACK_INSTALL_MANIFEST)
write_basic_package_version_file("${CMAKE_BINARY_DIR}/kernelpackConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${CMAKE_BINARY_DIR}/kernelpackConfig.cmake"
  "${CMAKE_BINARY_DIR}/kernelpackConfigVersion.cmake"
  DESTINATION "${KERNELPACK_INSTALL_CMAKEDIR}" COMPONENT dev)

# pkg-config: the folders as installed, canonical (prefix=/usr,
# includedir=${prefix}/include), so that pkg-config drops the system ones.
# The prefix is the one of the install itself, --prefix and all, written
# at install time (cmake/install_pc.cmake); a tree moved after installing
# is found with pkg-config --define-prefix, which takes the prefix from
# the .pc file's place (<prefix>/lib/pkgconfig).
function(kernelpack_pc_path var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
set(pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
set(KERNELPACK_PC_PREFIX "@KERNELPACK_PC_INSTALL_PREFIX@")
kernelpack_pc_path(KERNELPACK_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
kernelpack_pc_path(KERNELPACK_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
kernelpack_pc_path(KERNELPACK_PC_PLUGINDIR "${KERNELPACK_INSTALL_PLUGINDIR}")
set(KERNELPACK_PC_MANIFEST "")
if(KERNELPACK_HOST)
  kernelpack_pc_path(manifest_path "${KERNELPACK_INSTALL_MANIFEST}")
  set(KERNELPACK_PC_MANIFEST "manifest=${manifest_path}")
endif()
set(pc_files kernelpack)
if(KERNELPACK_HOST)
  list(APPEND pc_files kernelpack-host)
endif()
foreach(pc ${pc_files})
  configure_file(cmake/${pc}.pc.in "${CMAKE_BINARY_DIR}/${pc}.pc" @ONLY)
  install(CODE "set(pc_in \"${CMAKE_BINARY_DIR}/${pc}.pc\")
    set(pc_dir \"${pc_dir}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/install_pc.cmake\")" COMPONENT dev)
endforeach()
if(TARGET kernelpack_trust_shared)
  configure_file(cmake/kernelpack-trust.pc.in "${CMAKE_BINARY_DIR}/kernelpack-trust.pc" @ONLY)
  install(CODE "set(pc_in \"${CMAKE_BINARY_DIR}/kernelpack-trust.pc\")
    set(pc_dir \"${pc_dir}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/install_pc.cmake\")" COMPONENT trust-dev)
endif()

# The slot header and the manifest, both generated from the kernel list:
#   <includedir>/kernelpack/slots.h, <datadir>/kernelpack/kernels.json
install(FILES "${KERNELPACK_GENERATED_INCLUDE_DIR}/kernelpack/slots.h"
  DESTINATION "${header_dir}" COMPONENT dev)
if(KERNELPACK_HOST)
  install(FILES "${KERNELPACK_MANIFEST}" DESTINATION "${CMAKE_INSTALL_DATADIR}/kernelpack"
    COMPONENT dev)
endif()
