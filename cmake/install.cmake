# What `cmake --install` places under the prefix:
#   <libdir>/kernelpack/<name>.so       the kernels, one folder of plug-ins
#                                       (installed by kernelpack_add_kernel)
#   <includedir>/kernelpack/contract.h  the contract, all a host needs to call
#   <includedir>/kernelpack/{host,catalog}/*.h and <libdir>/libkernelpack_*.a
#                                       the host library: loader and catalog
#   <bindir>/kpack, <datadir>/kernelpack/pack.golden
#   <libdir>/cmake/kernelpack/          find_package(kernelpack): kernelpack::host,
#                                       kernelpack::catalog, kernelpack::kpack and
#                                       KERNELPACK_PLUGIN_DIR
#   <libdir>/pkgconfig/kernelpack.pc    with a `plugindir` variable
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KERNELPACK_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/kernelpack")
set(host_includedir "${CMAKE_INSTALL_INCLUDEDIR}/kernelpack")

install(FILES include/kernelpack/contract.h DESTINATION "${host_includedir}" COMPONENT host)
install(FILES host/host.h DESTINATION "${host_includedir}/host" COMPONENT host)
install(FILES catalog/catalog.h DESTINATION "${host_includedir}/catalog" COMPONENT host)

# The installed host library is the build's, except that its default kernel
# folder (host::default_kernel_dir(), unless $KERNELPACK_KERNEL_DIR is set)
# is the installed one under the configured prefix, not this build tree.
add_library(kernelpack_host_installed STATIC host/host.cpp)
target_include_directories(kernelpack_host_installed PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:include>)
target_link_libraries(kernelpack_host_installed PUBLIC kernelpack_catalog ${CMAKE_DL_LIBS})
target_compile_definitions(kernelpack_host_installed PRIVATE
  KERNELPACK_BUILD_KERNEL_DIR="${CMAKE_INSTALL_FULL_LIBDIR}/kernelpack")

# host.h includes "catalog/catalog.h" and "kernelpack/contract.h": an
# installed host sees both include/ and include/kernelpack/.
foreach(lib kernelpack_host_installed kernelpack_catalog)
  target_include_directories(${lib} INTERFACE $<INSTALL_INTERFACE:${host_includedir}>)
endforeach()
set_target_properties(kernelpack_host_installed PROPERTIES EXPORT_NAME host OUTPUT_NAME kernelpack_host
  ARCHIVE_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/install-host")
set_target_properties(kernelpack_catalog PROPERTIES EXPORT_NAME catalog)
install(TARGETS kernelpack_host_installed kernelpack_catalog EXPORT kernelpackTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT host)

install(TARGETS kpack EXPORT kernelpackTargets RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT tool)
install(FILES golden/pack.golden DESTINATION "${CMAKE_INSTALL_DATADIR}/kernelpack" COMPONENT tool)

install(EXPORT kernelpackTargets NAMESPACE kernelpack::
  DESTINATION "${KERNELPACK_INSTALL_CMAKEDIR}" COMPONENT host)
get_property(KERNELPACK_KERNEL_NAMES GLOBAL PROPERTY KERNELPACK_KERNELS)
configure_package_config_file(cmake/kernelpackConfig.cmake.in
  "${CMAKE_BINARY_DIR}/kernelpackConfig.cmake"
  INSTALL_DESTINATION "${KERNELPACK_INSTALL_CMAKEDIR}"
  PATH_VARS KERNELPACK_INSTALL_PLUGINDIR CMAKE_INSTALL_DATADIR)
write_basic_package_version_file("${CMAKE_BINARY_DIR}/kernelpackConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${CMAKE_BINARY_DIR}/kernelpackConfig.cmake"
  "${CMAKE_BINARY_DIR}/kernelpackConfigVersion.cmake"
  DESTINATION "${KERNELPACK_INSTALL_CMAKEDIR}" COMPONENT host)

# kernelpack.pc names the prefix that the install goes to, which
# `cmake --install --prefix` may change: write it at install time.
install(CODE "
  set(KERNELPACK_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(KERNELPACK_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(KERNELPACK_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(KERNELPACK_PC_PLUGINDIR \"${KERNELPACK_INSTALL_PLUGINDIR}\")
  set(KERNELPACK_PC_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/kernelpack.pc.in\"
                 \"${CMAKE_BINARY_DIR}/kernelpack.pc\" @ONLY)
" COMPONENT host)
install(FILES "${CMAKE_BINARY_DIR}/kernelpack.pc"
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig" COMPONENT host)

# The slot header and the manifest, both generated from the kernel list:
#   <includedir>/kernelpack/slots.h, <datadir>/kernelpack/kernels.json
install(FILES "${KERNELPACK_GENERATED_INCLUDE_DIR}/kernelpack/slots.h"
  DESTINATION "${host_includedir}" COMPONENT host)
install(FILES "${KERNELPACK_MANIFEST}" DESTINATION "${CMAKE_INSTALL_DATADIR}/kernelpack" COMPONENT tool)
