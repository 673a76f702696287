# cmake -DDEF=list.def -P read.cmake
# Reads the KERNEL lines of one kernel list as configuring does.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/kernel_list.cmake")
kernelpack_read_kernel_lines("${DEF}")
list(LENGTH KERNELPACK_KERNEL_LIST n)
message(STATUS "${n} kernels: ${KERNELPACK_CONFIGURED_KERNELS}")
