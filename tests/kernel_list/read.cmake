# cmake -DDEF=list.def -DTEMPLATE=slots.h.in -DOUT=slots.h -P read.cmake
# Reads one kernel list as the build does and writes its slot header.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/kernel_list.cmake")
kernelpack_read_kernel_list("${DEF}" "${TEMPLATE}" "${OUT}")
list(LENGTH KERNELPACK_KERNEL_LIST n)
message(STATUS "${n} kernels")
