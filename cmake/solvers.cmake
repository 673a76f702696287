# The SMT solvers that check kpack prove's obligations (prover/smt), each
# optional: kernelpack_solvers(TARGET) links what this machine has and
# defines KERNELPACK_WITH_Z3 / KERNELPACK_WITH_CVC5 for it. Without them
# prove still builds, and says so in kpack --version and in its reports.
option(KERNELPACK_SOLVERS "Check prove's obligations with Z3 and cvc5 where found" ON)

set(KERNELPACK_Z3_FOUND OFF)
set(KERNELPACK_CVC5_FOUND OFF)
if(KERNELPACK_SOLVERS)
  # Z3: Debian's libz3-dev ships a pkg-config file (and no CMake config).
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(KERNELPACK_Z3 QUIET IMPORTED_TARGET z3)
  endif()
  if(KERNELPACK_Z3_FOUND)
    message(STATUS "kernelpack: prove's obligations checked by Z3 ${KERNELPACK_Z3_VERSION}")
  else()
    message(STATUS "kernelpack: no Z3 (libz3-dev): prove runs without it")
  endif()
  # cvc5: Debian's libcvc5-dev ships the C++ header and the library only.
  find_path(KERNELPACK_CVC5_INCLUDE cvc5/cvc5.h)
  find_library(KERNELPACK_CVC5_LIBRARY cvc5)
  if(KERNELPACK_CVC5_INCLUDE AND KERNELPACK_CVC5_LIBRARY)
    set(KERNELPACK_CVC5_FOUND ON)
    message(STATUS "kernelpack: prove's obligations checked by cvc5")
  else()
    message(STATUS "kernelpack: no cvc5 (libcvc5-dev): prove runs without it")
  endif()
endif()

function(kernelpack_solvers target)
  if(KERNELPACK_Z3_FOUND)
    target_link_libraries(${target} PRIVATE PkgConfig::KERNELPACK_Z3)
    target_compile_definitions(${target} PRIVATE KERNELPACK_WITH_Z3)
  endif()
  if(KERNELPACK_CVC5_FOUND)
    target_include_directories(${target} SYSTEM PRIVATE ${KERNELPACK_CVC5_INCLUDE})
    target_link_libraries(${target} PRIVATE ${KERNELPACK_CVC5_LIBRARY})
    target_compile_definitions(${target} PRIVATE KERNELPACK_WITH_CVC5)
  endif()
endfunction()
