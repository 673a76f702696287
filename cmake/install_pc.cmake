# Run by `cmake --install` (install(CODE) in cmake/install.cmake): writes
# the pkg-config file pc_in into pc_dir under the prefix of this install,
# with that prefix in place of @KERNELPACK_PC_INSTALL_PREFIX@ (DESTDIR
# honoured, as for any installed file).
cmake_path(SET prefix NORMALIZE "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "(.)/$" "\\1" prefix "${prefix}")
if(IS_ABSOLUTE "${pc_dir}")
  set(dest "${pc_dir}")
else()
  set(dest "${prefix}/${pc_dir}")
endif()
get_filename_component(name "${pc_in}" NAME)
file(READ "${pc_in}" text)
string(REPLACE "@KERNELPACK_PC_INSTALL_PREFIX@" "${prefix}" text "${text}")
set(file "$ENV{DESTDIR}${dest}/${name}")
message(STATUS "Installing: ${file}")
file(WRITE "${file}" "${text}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${dest}/${name}")
