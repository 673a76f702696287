# Reads the kernel list (catalog/kernels.def) and writes the slot header
# from its template. Sets, in the caller's scope, KERNELPACK_KERNEL_LIST,
# KERNELPACK_KERNEL_GROUPS, KERNELPACK_GROUP_<name> and
# KERNELPACK_IMPORT_<name>. A line it cannot read stops with its text.
# Works in a configure run and in script mode (cmake -P), where the tests
# feed it broken lists.
function(kernelpack_read_kernel_list _kp_def _kp_template _kp_header)
  set(_kp_ctype_f32 float)
  set(_kp_ctype_i32 int32_t)
  set(_kp_ctype_boolean uint8_t)
  set(_kp_ctype_word void)
  set(_kp_tname_f32 float32)
  set(_kp_tname_i32 int32)
  set(_kp_tname_boolean bool)
  set(_kp_tname_word any32)

  # Every line but blanks and // comments must be one of the five forms.
  file(STRINGS "${_kp_def}" _kp_lines)
  set(KERNELPACK_KERNEL_LIST "")
  set(KERNELPACK_KERNEL_GROUPS "")
  set(_kp_imports none)
  set(_kp_body "")
  set(_kp_cxx "")
  set(_kp_kernel "")
  foreach(line IN LISTS _kp_lines)
    if(line MATCHES "^[ ]*(//.*)?$")
      continue()
    elseif(line MATCHES "^ *IMPORT\\(([a-z0-9_]+), *([A-Za-z0-9_.]+)\\)$")
      list(APPEND _kp_imports ${CMAKE_MATCH_1})
    elseif(line MATCHES "^ *KERNEL\\(([a-z0-9_]+), *([a-z0-9_]+), *([a-z0-9_]+)\\)$")
      if(NOT _kp_kernel STREQUAL "")
        message(FATAL_ERROR "kernels.def: ${_kp_kernel} has no END_KERNEL()")
      endif()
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
      set(_kp_fields "  void* context KP_CONTEXT_DEFAULT; /* slot 0, never read */\n")
      set(_kp_args "  args[0] = a->context;\n")
      set(_kp_slot_lines "")
      set(_kp_slot_names "")
    elseif(line MATCHES "^ *SLOT\\(([a-z0-9_]+), *(input|output|inplace), *(f32|i32|boolean|word), *(aligned|any), *(open|exact), *(scalar|[0-9]+|[0-9]+, *[0-9]+)\\)$")
      if(_kp_kernel STREQUAL "")
        message(FATAL_ERROR "kernels.def: SLOT outside a KERNEL: ${line}")
      endif()
      math(EXPR _kp_slot "${_kp_slot} + 1")
      set(slot ${CMAKE_MATCH_1})
      if(slot IN_LIST _kp_slot_names)
        message(FATAL_ERROR "kernels.def: ${_kp_kernel} has two slots named ${slot}")
      endif()
      list(APPEND _kp_slot_names ${slot})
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
      if(NOT role STREQUAL "input" AND type MATCHES "^(f32|word)$")
        string(APPEND what ", NaN bits ${nan}")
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
    elseif(line MATCHES "^ *CHOOSE\\([a-z0-9_]+(, *[a-z0-9_]+)+\\)$")
      # Read by the C++ catalog, which checks the slots it names.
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
  configure_file("${_kp_template}" "${_kp_header}" @ONLY)

  set(KERNELPACK_KERNEL_LIST "${KERNELPACK_KERNEL_LIST}" PARENT_SCOPE)
  set(KERNELPACK_KERNEL_GROUPS "${KERNELPACK_KERNEL_GROUPS}" PARENT_SCOPE)
  foreach(k IN LISTS KERNELPACK_KERNEL_LIST)
    set(KERNELPACK_GROUP_${k} "${KERNELPACK_GROUP_${k}}" PARENT_SCOPE)
    set(KERNELPACK_IMPORT_${k} "${KERNELPACK_IMPORT_${k}}" PARENT_SCOPE)
  endforeach()
endfunction()
