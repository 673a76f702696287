# What `cmake --install` places under the prefix:
#   <libdir>/kernelpack/<name>.so       the kernels, one folder of plug-ins
#                                       (installed by kernelpack_add_kernel)
#   <includedir>/kernelpack/contract.h  the contract, all a host needs to call
#   <includedir>/kernelpack/{host,catalog}.h, <libdir>/libkernelpack_host.so
#                                       the host library: loader and catalog
#   <bindir>/kpack, <datadir>/kernelpack/pack.golden
#   <libdir>/cmake/kernelpack/          find_package(kernelpack [COMPONENTS
#                                       contract host kpack])
#   <libdir>/pkgconfig/kernelpack.pc    C hosts: the contract and `plugindir`
#   <libdir>/pkgconfig/kernelpack-host.pc  the C++ host library
#   <docdir>/                           README, LICENSE, the contract, the
#                                       kpack and golden file documentation
# Nothing installed names the prefix: every path is found relative to the
# file that needs it, so the tree may be installed with DESTDIR or moved.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KERNELPACK_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/kernelpack")
set(header_dir "${CMAKE_INSTALL_INCLUDEDIR}/kernelpack")

install(FILES include/kernelpack/contract.h DESTINATION "${header_dir}" COMPONENT contract)
install(TARGETS kernelpack_contract EXPORT kernelpackTargets)
set_target_properties(kernelpack_contract PROPERTIES EXPORT_NAME contract)
set(KERNELPACK_INSTALLED_COMPONENTS contract)

if(KERNELPACK_HOST)
  # The public headers as installed: host/host.h and catalog/catalog.h become
  # kernelpack/host.h and kernelpack/catalog.h, and their includes of one
  # another follow (<kernelpack/...>), so that the installed include folder
  # is all a host needs. Written only when the text changes.
  set(public_headers host/host.h catalog/catalog.h)
  set(public_dir "${CMAKE_BINARY_DIR}/public/kernelpack")
  set(installed_headers)
  foreach(header ${public_headers})
    file(READ "${PROJECT_SOURCE_DIR}/${header}" text)
    string(REGEX REPLACE "#include \"(host|catalog)/([a-z_]+\\.h)\"" "#include <kernelpack/\\2>"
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
    list(APPEND installed_headers "${out}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${header}")
  endforeach()
  install(FILES ${installed_headers} DESTINATION "${header_dir}" COMPONENT host)
  # The same names for a project that adds this tree with add_subdirectory.
  target_include_directories(kernelpack_host INTERFACE
    $<BUILD_INTERFACE:${CMAKE_BINARY_DIR}/public>
    $<BUILD_INTERFACE:${KERNELPACK_GENERATED_INCLUDE_DIR}>)

  # The installed host library is shared: it finds the installed kernels
  # relative to its own file (host::default_kernel_dir()), wherever the tree
  # was installed or moved to. A static library cannot: its code ends up in
  # some program anywhere on the machine.
  file(RELATIVE_PATH plugins_from_lib "/${CMAKE_INSTALL_LIBDIR}" "/${KERNELPACK_INSTALL_PLUGINDIR}")
  add_library(kernelpack_host_shared SHARED host/host.cpp catalog/catalog.cpp)
  target_include_directories(kernelpack_host_shared PRIVATE ${PROJECT_SOURCE_DIR}
    "${KERNELPACK_GENERATED_INCLUDE_DIR}")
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
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT host NAMELINK_COMPONENT host)
  # kernelpack::catalog: the catalog alone is part of the host library.
  add_library(kernelpack_catalog_interface INTERFACE)
  target_link_libraries(kernelpack_catalog_interface INTERFACE kernelpack_host_shared)
  set_target_properties(kernelpack_catalog_interface PROPERTIES EXPORT_NAME catalog)
  install(TARGETS kernelpack_catalog_interface EXPORT kernelpackTargets)
  list(APPEND KERNELPACK_INSTALLED_COMPONENTS host)
endif()

if(KERNELPACK_TOOLS)
  install(TARGETS kpack EXPORT kernelpackTargets RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT tool)
  install(FILES golden/pack.golden DESTINATION "${CMAKE_INSTALL_DATADIR}/kernelpack" COMPONENT tool)
  list(APPEND KERNELPACK_INSTALLED_COMPONENTS kpack)
endif()

install(FILES README.md LICENSE include/kernelpack/contract.h docs/kpack.md docs/golden.md
  DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT doc)

install(EXPORT kernelpackTargets NAMESPACE kernelpack::
  DESTINATION "${KERNELPACK_INSTALL_CMAKEDIR}" COMPONENT contract)
get_property(KERNELPACK_KERNEL_NAMES GLOBAL PROPERTY KERNELPACK_KERNELS)
set(KERNELPACK_INSTALL_GOLDEN "${CMAKE_INSTALL_DATADIR}/kernelpack/pack.golden")
configure_package_config_file(cmake/kernelpackConfig.cmake.in
  "${CMAKE_BINARY_DIR}/kernelpackConfig.cmake"
  INSTALL_DESTINATION "${KERNELPACK_INSTALL_CMAKEDIR}"
  PATH_VARS KERNELPACK_INSTALL_PLUGINDIR KERNELPACK_INSTALL_GOLDEN)
write_basic_package_version_file("${CMAKE_BINARY_DIR}/kernelpackConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${CMAKE_BINARY_DIR}/kernelpackConfig.cmake"
  "${CMAKE_BINARY_DIR}/kernelpackConfigVersion.cmake"
  DESTINATION "${KERNELPACK_INSTALL_CMAKEDIR}" COMPONENT contract)

# pkg-config: every path relative to the .pc file itself (${pcfiledir}),
# so that the files hold after DESTDIR, --prefix or a move.
function(kernelpack_pc_path var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
set(pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
if(IS_ABSOLUTE "${pc_dir}")
  set(KERNELPACK_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH up "/${pc_dir}" "/")
  string(REGEX REPLACE "/$" "" up "${up}")
  set(KERNELPACK_PC_PREFIX "\${pcfiledir}/${up}")
endif()
kernelpack_pc_path(KERNELPACK_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
kernelpack_pc_path(KERNELPACK_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
kernelpack_pc_path(KERNELPACK_PC_PLUGINDIR "${KERNELPACK_INSTALL_PLUGINDIR}")
configure_file(cmake/kernelpack.pc.in "${CMAKE_BINARY_DIR}/kernelpack.pc" @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/kernelpack.pc" DESTINATION "${pc_dir}" COMPONENT contract)
if(KERNELPACK_HOST)
  configure_file(cmake/kernelpack-host.pc.in "${CMAKE_BINARY_DIR}/kernelpack-host.pc" @ONLY)
  install(FILES "${CMAKE_BINARY_DIR}/kernelpack-host.pc" DESTINATION "${pc_dir}" COMPONENT host)
endif()

# The slot header and the manifest, both generated from the kernel list:
#   <includedir>/kernelpack/slots.h, <datadir>/kernelpack/kernels.json
install(FILES "${KERNELPACK_GENERATED_INCLUDE_DIR}/kernelpack/slots.h"
  DESTINATION "${header_dir}" COMPONENT contract)
if(KERNELPACK_HOST)
  install(FILES "${KERNELPACK_MANIFEST}" DESTINATION "${CMAKE_INSTALL_DATADIR}/kernelpack"
    COMPONENT host)
endif()
