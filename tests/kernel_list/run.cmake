# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DBUILD_HEADER=... -P run.cmake
#
# The build's reader of catalog/kernels.def refuses each broken list below
# with its reason, reads a small genuine one beside them, and reads the
# pack's own list into the header the build has.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(template "${SOURCE_DIR}/catalog/slots.h.in")
set(reader "${SOURCE_DIR}/tests/kernel_list/read.cmake")

function(read def out)
  execute_process(COMMAND ${CMAKE_COMMAND} -DDEF=${def} -DTEMPLATE=${template} -DOUT=${out}
    -P ${reader} RESULT_VARIABLE rc OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
  set(rc ${rc} PARENT_SCOPE)
  string(REPLACE "\n" " " said "${stdout}${stderr}")
  set(said "${said}" PARENT_SCOPE)
endfunction()

# The pack's list gives the build's header byte for byte.
read("${SOURCE_DIR}/catalog/kernels.def" "${WORK_DIR}/pack.h")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the pack's list was refused: ${said}")
endif()
file(READ "${WORK_DIR}/pack.h" from_script)
file(READ "${BUILD_HEADER}" from_build)
if(NOT from_script STREQUAL from_build)
  message(FATAL_ERROR "the pack's list read in a script differs from the build's slots.h")
endif()

set(head "// a list\nIMPORT(logf, GLIBC_2.27)\n\n")
set(one "KERNEL(one_1, scalar, none)\n  SLOT(y, output, i32, any, open, scalar)\nEND_KERNEL()\n")
set(two "KERNEL(plus_1, scalar, logf)\n  SLOT(a, input, f32, any, open, scalar)\n  SLOT(y, output, f32, aligned, exact, 32, 40)\nEND_KERNEL()\n")

# name | list | what the refusal says ("" for the genuine list)
set(cases genuine unknown_type spaced slot_outside twice undeclared_import
  open_at_end open_before_next no_slots same_slot_name)
set(genuine_list "${head}${one}${two}")
set(genuine_says "2 kernels")
set(unknown_type_list "${head}KERNEL(one_1, scalar, none)\n  SLOT(y, output, i33, any, open, scalar)\nEND_KERNEL()\n")
set(unknown_type_says "cannot read this line: *SLOT\\(y, output, i33")
set(spaced_list "${head}KERNEL (one_1, scalar, none)\n")
set(spaced_says "cannot read this line: KERNEL \\(one_1")
set(slot_outside_list "${head}  SLOT(y, output, i32, any, open, scalar)\n${one}")
set(slot_outside_says "SLOT outside a KERNEL")
set(twice_list "${head}${one}${two}${one}")
set(twice_says "one_1 is listed twice")
set(undeclared_import_list "${head}KERNEL(one_1, scalar, sinf)\n  SLOT(y, output, i32, any, open, scalar)\nEND_KERNEL()\n")
set(undeclared_import_says "one_1 imports sinf, not an IMPORT")
set(open_at_end_list "${head}${one}KERNEL(plus_1, scalar, none)\n  SLOT(y, output, f32, any, open, scalar)\n")
set(open_at_end_says "plus_1 has no END_KERNEL")
set(open_before_next_list "${head}KERNEL(plus_1, scalar, none)\n  SLOT(y, output, f32, any, open, scalar)\n${one}")
set(open_before_next_says "plus_1 has no END_KERNEL")
set(no_slots_list "${head}KERNEL(one_1, scalar, none)\nEND_KERNEL()\n")
set(no_slots_says "END_KERNEL without a kernel and its slots")
set(same_slot_name_list "${head}KERNEL(plus_1, scalar, none)\n  SLOT(a, input, f32, any, open, scalar)\n  SLOT(a, output, f32, any, open, scalar)\nEND_KERNEL()\n")
set(same_slot_name_says "plus_1 has two slots named a")

set(failures "")
foreach(c IN LISTS cases)
  file(WRITE "${WORK_DIR}/${c}.def" "${${c}_list}")
  read("${WORK_DIR}/${c}.def" "${WORK_DIR}/${c}.h")
  if(c STREQUAL "genuine")
    if(NOT rc EQUAL 0 OR NOT said MATCHES "${${c}_says}")
      list(APPEND failures "${c}: refused (${said})")
    endif()
  elseif(rc EQUAL 0)
    list(APPEND failures "${c}: accepted")
  elseif(NOT said MATCHES "kernels.def: ${${c}_says}")
    list(APPEND failures "${c}: refused for another reason (${said})")
  endif()
endforeach()
if(failures)
  string(REPLACE ";" "\n" failures "${failures}")
  message(FATAL_ERROR "${failures}")
endif()

# The genuine small list's header: its slots, shape and the named struct.
file(READ "${WORK_DIR}/genuine.h" small)
foreach(want "#define KP_PLUS_1_Y 2 /\\* output float32\\[32, 40\\], 16-byte aligned, NaN bits exact \\*/"
             "#define KP_PLUS_1_Y_COUNT 1280" "#define KP_PLUS_1_Y_SHAPE { 32, 40 }"
             "#define KP_ONE_1_Y_RANK 0" "const float\\* a;" "#define KP_KERNEL_COUNT 2")
  if(NOT small MATCHES "${want}")
    message(FATAL_ERROR "the small list's header lacks: ${want}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
