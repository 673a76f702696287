# The kernel list, read from catalog/kernels.def at configure time, and the
# slot header generated from it.
#
# Sets, in the including scope:
#   KERNELPACK_KERNEL_LIST          every kernel name, in catalog order
#   KERNELPACK_KERNEL_GROUPS        the source folders under kernels/
#   KERNELPACK_GROUP_<name>         a kernel's folder: kernels/<group>/<name>.cpp
#   KERNELPACK_IMPORT_<name>        its maths import (logf, expf, fmodf) or none
#   KERNELPACK_GENERATED_INCLUDE_DIR  holds kernelpack/slots.h
#   KERNELPACK_MANIFEST             the build's share/kernelpack/kernels.json
#
# kernelpack/slots.h is plain C: for every kernel its arity, and for every
# slot its number, element count, rank and shape, as KP_<KERNEL>_<SLOT>...
# macros, plus one argument struct per kernel with a call that fills the
# argument array from it (see docs/manifest.md).

set(KERNELPACK_KERNEL_DEF "${PROJECT_SOURCE_DIR}/catalog/kernels.def")
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${KERNELPACK_KERNEL_DEF}")
set(KERNELPACK_GENERATED_INCLUDE_DIR "${CMAKE_BINARY_DIR}/include")
set(KERNELPACK_MANIFEST "${CMAKE_BINARY_DIR}/share/kernelpack/kernels.json")

set(_kp_ctype_f32 float)
set(_kp_ctype_i32 int32_t)
set(_kp_ctype_boolean uint8_t)
set(_kp_ctype_word void)
set(_kp_tname_f32 float32)
set(_kp_tname_i32 int32)
set(_kp_tname_boolean bool)
set(_kp_tname_word any32)

file(STRINGS "${KERNELPACK_KERNEL_DEF}" _kp_lines REGEX "^[ ]*[A-Z_]+\\(")
set(KERNELPACK_KERNEL_LIST "")
set(KERNELPACK_KERNEL_GROUPS "")
set(_kp_imports none)
set(_kp_body "")
set(_kp_cxx "")
set(_kp_kernel "")
foreach(line IN LISTS _kp_lines)
  if(line MATCHES "^ *IMPORT\\(([a-z0-9_]+), *([A-Za-z0-9_.]+)\\)$")
    list(APPEND _kp_imports ${CMAKE_MATCH_1})
  elseif(line MATCHES "^ *KERNEL\\(([a-z0-9_]+), *([a-z0-9_]+), *([a-z0-9_]+)\\)$")
    set(_kp_kernel ${CMAKE_MATCH_1})
    if(_kp_kernel IN_LIST KERNELPACK_KERNEL_LIST)
      message(FATAL_ERROR "kernels.def: ${_kp_kernel} is listed twice")
    endif()
    if(NOT CMAKE_MATCH_3 IN_LIST _kp_imports)
      message(FATAL_ERROR "kernels.def: ${_kp_kernel} imports ${CMAKE_MATCH_3}, not an IMPORT")
    endif()
    list(APPEND KERNELPACK_KERNEL_LIST ${_kp_kernel})
    list(APPEND KERNELPACK_KERNEL_GROUPS ${CMAKE_MATCH_2})
    set(KERNELPACK_GROUP_${_kp_kernel} ${CMAKE_MATCH_2})
    set(KERNELPACK_IMPORT_${_kp_kernel} ${CMAKE_MATCH_3})
    string(TOUPPER "KP_${_kp_kernel}" _kp_K)
    set(_kp_slot 0)
    set(_kp_fields "  void* context; /* slot 0, never read */\n")
    set(_kp_args "  args[0] = a->context;\n")
    set(_kp_slot_lines "")
  elseif(line MATCHES "^ *SLOT\\(([a-z0-9_]+), *(input|output|inplace), *(f32|i32|boolean|word), *(aligned|any), *(open|exact), *(scalar|[0-9]+|[0-9]+, *[0-9]+)\\)$")
    if(_kp_kernel STREQUAL "")
      message(FATAL_ERROR "kernels.def: SLOT outside a KERNEL: ${line}")
    endif()
    math(EXPR _kp_slot "${_kp_slot} + 1")
    set(slot ${CMAKE_MATCH_1})
    set(role ${CMAKE_MATCH_2})
    set(type ${CMAKE_MATCH_3})
    set(align ${CMAKE_MATCH_4})
    set(nan ${CMAKE_MATCH_5})
    string(REPLACE " " "" dims "${CMAKE_MATCH_6}")
    if(dims STREQUAL "scalar")
      set(rank 0)
      set(count 1)
      set(dims "")
    else()
      string(REPLACE "," ";" dim_list "${dims}")
      list(LENGTH dim_list rank)
      string(REPLACE "," "*" product "${dims}")
      math(EXPR count "${product}")
      string(REPLACE "," ", " dims "${dims}")
    endif()
    string(TOUPPER "${_kp_K}_${slot}" S)
    if(rank EQUAL 0)
      set(what "${role} ${_kp_tname_${type}} scalar")
    else()
      set(what "${role} ${_kp_tname_${type}}[${dims}]")
    endif()
    if(align STREQUAL "aligned")
      string(APPEND what ", 16-byte aligned")
    endif()
    string(APPEND _kp_slot_lines
      "#define ${S} ${_kp_slot} /* ${what} */\n"
      "#define ${S}_COUNT ${count}\n"
      "#define ${S}_RANK ${rank}\n")
    if(rank GREATER 0)
      string(APPEND _kp_slot_lines "#define ${S}_SHAPE { ${dims} }\n")
    endif()
    set(ctype "${_kp_ctype_${type}}*")
    if(role STREQUAL "input")
      set(ctype "const ${ctype}")
    endif()
    string(APPEND _kp_fields "  ${ctype} ${slot};\n")
    string(APPEND _kp_args "  args[${S}] = (void*)a->${slot};\n")
  elseif(line MATCHES "^ *END_KERNEL\\(\\)$")
    if(_kp_kernel STREQUAL "" OR _kp_slot EQUAL 0)
      message(FATAL_ERROR "kernels.def: END_KERNEL without a kernel and its slots")
    endif()
    set(k ${_kp_kernel})
    string(APPEND _kp_body
      "/* ${k}: library ${k}.so, entry ${k}_kernel */\n"
      "#define ${_kp_K}_LIBRARY \"${k}.so\"\n"
      "#define ${_kp_K}_ENTRY \"${k}_kernel\"\n"
      "#define ${_kp_K}_ARITY ${_kp_slot} /* slots 1..N; the array holds N + 1 */\n"
      "${_kp_slot_lines}\n"
      "struct kp_${k}_args {\n${_kp_fields}};\n"
      "static inline void kp_${k}_array(const struct kp_${k}_args* a, void** args) {\n"
      "${_kp_args}}\n"
      "static inline kernel_status kp_${k}_call(kernel_entry entry, const struct kp_${k}_args* a) {\n"
      "  void* args[${_kp_K}_ARITY + 1];\n"
      "  kp_${k}_array(a, args);\n"
      "  return entry(args);\n"
      "}\n\n")
    string(APPEND _kp_cxx
      "template <> struct kernel_of<kp_${k}_args> {\n"
      "  static constexpr const char* name = \"${k}\";\n"
      "  static constexpr int arity = ${_kp_K}_ARITY;\n"
      "  static void fill(const kp_${k}_args& a, void** args) { kp_${k}_array(&a, args); }\n"
      "};\n")
    set(_kp_kernel "")
  else()
    message(FATAL_ERROR "kernels.def: cannot read this line: ${line}")
  endif()
endforeach()
if(NOT _kp_kernel STREQUAL "")
  message(FATAL_ERROR "kernels.def: ${_kp_kernel} has no END_KERNEL()")
endif()
list(REMOVE_DUPLICATES KERNELPACK_KERNEL_GROUPS)
list(LENGTH KERNELPACK_KERNEL_LIST _kp_n)

set(KERNELPACK_SLOTS_BODY "${_kp_body}")
set(KERNELPACK_SLOTS_CXX "${_kp_cxx}")
set(KERNELPACK_KERNEL_COUNT ${_kp_n})
# configure_file rewrites the header only when its text changes.
configure_file("${PROJECT_SOURCE_DIR}/catalog/slots.h.in"
  "${KERNELPACK_GENERATED_INCLUDE_DIR}/kernelpack/slots.h" @ONLY)

# After kernelpack_catalog exists: the generated header on its include path,
# the manifest library (used by kpack) and the build's manifest file,
# ${KERNELPACK_MANIFEST}, regenerated whenever the catalog changes.
function(kernelpack_add_manifest)
  target_include_directories(kernelpack_catalog PUBLIC
    $<BUILD_INTERFACE:${KERNELPACK_GENERATED_INCLUDE_DIR}>)
  find_package(nlohmann_json 3 REQUIRED)
  add_library(kernelpack_manifest STATIC "${PROJECT_SOURCE_DIR}/catalog/manifest.cpp")
  target_link_libraries(kernelpack_manifest PUBLIC kernelpack_catalog
    PRIVATE nlohmann_json::nlohmann_json)
  add_executable(kernelpack_write_manifest "${PROJECT_SOURCE_DIR}/catalog/write_manifest.cpp")
  target_link_libraries(kernelpack_write_manifest PRIVATE kernelpack_manifest)
  add_custom_command(OUTPUT "${KERNELPACK_MANIFEST}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/share/kernelpack"
    COMMAND kernelpack_write_manifest "${KERNELPACK_MANIFEST}"
    DEPENDS kernelpack_write_manifest
    COMMENT "Writing the manifest share/kernelpack/kernels.json"
    VERBATIM)
  add_custom_target(kernelpack_manifest_file ALL DEPENDS "${KERNELPACK_MANIFEST}")
endfunction()

# In kernels/<group>/: one plug-in for each kernel of that group.
function(kernelpack_add_catalog_kernels)
  get_filename_component(group "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  foreach(name IN LISTS KERNELPACK_KERNEL_LIST)
    if(NOT KERNELPACK_GROUP_${name} STREQUAL group)
      continue()
    endif()
    set(math "")
    if(NOT KERNELPACK_IMPORT_${name} STREQUAL "none")
      set(math MATH)
    endif()
    kernelpack_add_kernel(${name} SOURCES ${name}.cpp ${math})
    target_include_directories(${name} PRIVATE "${KERNELPACK_GENERATED_INCLUDE_DIR}")
  endforeach()
endfunction()
