# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DCXX=... -DBUILD_HEADER=... -P run.cmake
#
# The one reader of catalog/kernels.def is the C++ catalog: each broken list
# below is refused when catalog/catalog.cpp is compiled against it, with its
# reason in the compiler's words. A small genuine list gives its slot
# header, which the writer refuses to write when the build configured other
# kernels than the catalog holds. Configuring reads only the KERNEL lines,
# and refuses one it cannot read. The pack's own list gives the build's
# header.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(failures "")

# Compiles (and with LINK, links) the catalog against the list `text`,
# which catalog.cpp includes as catalog/kernels.def.
function(build_catalog name text)
  cmake_parse_arguments(B "LINK" "" "" ${ARGN})
  set(dir "${WORK_DIR}/${name}")
  file(WRITE "${dir}/catalog/kernels.def" "${text}")
  if(B_LINK)
    set(what -o "${dir}/write_slots" "${SOURCE_DIR}/catalog/write_slots.cpp")
  else()
    set(what -fsyntax-only)
  endif()
  execute_process(COMMAND ${CXX} -std=c++20 "-I${dir}" "-I${SOURCE_DIR}" "-I${SOURCE_DIR}/include"
    ${what} "${SOURCE_DIR}/catalog/catalog.cpp"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(rc ${rc} PARENT_SCOPE)
  string(REPLACE "\n" " " said "${out}${err}")
  set(said "${said}" PARENT_SCOPE)
endfunction()

set(head "// a list\nIMPORT(logf, GLIBC_2.27)\n\n")
set(one "KERNEL(one_1, scalar, none)\n  SLOT(y, output, i32, any, open, scalar)\nEND_KERNEL()\n")
set(two "KERNEL(plus_1, scalar, logf)\n  SLOT(a, input, f32, any, open, scalar)\n  SLOT(y, output, f32, aligned, exact, 32, 40)\nEND_KERNEL()\n")

# name | list | what the compiler's refusal names
set(cases unknown_type unknown_role slot_outside twice undeclared_import open_at_end
  no_slots same_slot_name empty_axis)
set(unknown_type_list "${head}KERNEL(one_1, scalar, none)\n  SLOT(y, output, i33, any, open, scalar)\nEND_KERNEL()\n")
set(unknown_type_says "i33")
set(unknown_role_list "${head}KERNEL(one_1, scalar, none)\n  SLOT(y, outptu, i32, any, open, scalar)\nEND_KERNEL()\n")
set(unknown_role_says "outptu")
set(slot_outside_list "${head}  SLOT(y, output, i32, any, open, scalar)\n${one}")
set(slot_outside_says "error")
set(twice_list "${head}${one}${two}${one}")
set(twice_says "slots_one_1")
set(undeclared_import_list "${head}KERNEL(one_1, scalar, sinf)\n  SLOT(y, output, i32, any, open, scalar)\nEND_KERNEL()\n")
set(undeclared_import_says "import_ptr_sinf")
set(open_at_end_list "${head}${one}KERNEL(plus_1, scalar, none)\n  SLOT(y, output, f32, any, open, scalar)\n")
set(open_at_end_says "error")
set(no_slots_list "${head}KERNEL(one_1, scalar, none)\nEND_KERNEL()\n")
set(no_slots_says "slots_one_1|has no slots")
set(same_slot_name_list "${head}KERNEL(plus_1, scalar, none)\n  SLOT(a, input, f32, any, open, scalar)\n  SLOT(a, output, f32, any, open, scalar)\nEND_KERNEL()\n")
set(same_slot_name_says "two slots of one name")
set(empty_axis_list "${head}KERNEL(plus_1, scalar, none)\n  SLOT(a, input, f32, any, open, 32, 0)\nEND_KERNEL()\n")
set(empty_axis_says "an axis of 0")
foreach(c IN LISTS cases)
  build_catalog(${c} "${${c}_list}")
  if(rc EQUAL 0)
    list(APPEND failures "${c}: accepted")
  elseif(NOT said MATCHES "${${c}_says}")
    list(APPEND failures "${c}: refused for another reason (${said})")
  endif()
endforeach()

# The genuine small list: its header holds its slots, shape and named struct.
build_catalog(genuine "${head}${one}${two}" LINK)
set(writer "${WORK_DIR}/genuine/write_slots")
set(template "${SOURCE_DIR}/catalog/slots.h.in")
if(NOT rc EQUAL 0)
  list(APPEND failures "genuine: refused (${said})")
else()
  execute_process(COMMAND "${writer}" "${template}" "${WORK_DIR}/genuine.h"
    one_1:scalar:none plus_1:scalar:logf RESULT_VARIABLE rc ERROR_VARIABLE err)
  file(READ "${WORK_DIR}/genuine.h" small)
  foreach(want "#define KP_PLUS_1_Y 2 /\\* output float32\\[32, 40\\], 16-byte aligned, NaN bits exact \\*/"
               "#define KP_PLUS_1_Y_COUNT 1280" "#define KP_PLUS_1_Y_SHAPE { 32, 40 }"
               "#define KP_PLUS_1_IMPORT \"logf\"" "#define KP_ONE_1_Y_RANK 0" "const float\\* a;"
               "#define KP_KERNEL_COUNT 2")
    if(NOT rc EQUAL 0 OR NOT small MATCHES "${want}")
      list(APPEND failures "genuine: the header lacks ${want} (${err})")
    endif()
  endforeach()
  # What the build configured must be the catalog's list.
  foreach(configured "one_1:scalar:none" "one_1:scalar:none;plus_1:scalar:none"
                     "one_1:scalar:none;plus_1:loss:logf" "plus_1:scalar:logf;one_1:scalar:none")
    execute_process(COMMAND "${writer}" "${template}" "${WORK_DIR}/stale.h" ${configured}
      RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(rc EQUAL 0 OR EXISTS "${WORK_DIR}/stale.h" OR NOT err MATCHES "to the catalog but .* to the build")
      list(APPEND failures "writer: wrote a header for the configured list ${configured} (${err})")
    endif()
  endforeach()
endif()

# Configuring: KERNEL lines only; one it cannot read stops it.
function(read_lines text)
  file(WRITE "${WORK_DIR}/lines.def" "${text}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DDEF=${WORK_DIR}/lines.def
    -P "${SOURCE_DIR}/tests/kernel_list/read.cmake"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(rc ${rc} PARENT_SCOPE)
  string(REPLACE "\n" " " said "${out}${err}")
  set(said "${said}" PARENT_SCOPE)
endfunction()
read_lines("${head}${one}${two}")
if(NOT rc EQUAL 0 OR NOT said MATCHES "2 kernels: one_1:scalar:none;plus_1:scalar:logf")
  list(APPEND failures "configure: the genuine list read as ${said}")
endif()
foreach(bad "KERNEL (one_1, scalar, none)" "KERNEL(One_1, scalar, none)" "  KERNEL(one_1 scalar, none)")
  read_lines("${head}${bad}\n")
  if(rc EQUAL 0 OR NOT said MATCHES "cannot read this line")
    list(APPEND failures "configure: read ${bad} (${said})")
  endif()
endforeach()

# The pack's own list: the build's header is the writer's for it.
file(READ "${SOURCE_DIR}/catalog/kernels.def" pack)
build_catalog(pack "${pack}" LINK)
execute_process(COMMAND "${WORK_DIR}/pack/write_slots" "${template}" "${WORK_DIR}/pack.h"
  RESULT_VARIABLE rc)
file(READ "${WORK_DIR}/pack.h" from_writer)
file(READ "${BUILD_HEADER}" from_build)
if(NOT rc EQUAL 0 OR NOT from_writer STREQUAL from_build)
  list(APPEND failures "the pack's list gives another header than the build's slots.h")
endif()

if(failures)
  string(REPLACE ";" "\n" failures "${failures}")
  message(FATAL_ERROR "${failures}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
