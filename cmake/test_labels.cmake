# kernelpack_test_labels(<target> <label>...)
#
# Gives every test that gtest_discover_tests found in <target> these labels.
# gtest_discover_tests(... PROPERTIES LABELS "a;b") cannot: its PROPERTIES
# are a list that it expands twice on the way to set_tests_properties, so
# "a;b" arrives as the label a and a property named b, and the properties
# after it are lost. Here the labels are set by a script ctest reads after
# the discovery's own (TEST_INCLUDE_FILES keep their order), from the list
# of the tests discovered (<target>_TESTS, gtest_discover_tests' TEST_LIST).
function(kernelpack_test_labels target)
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  file(WRITE "${file}"
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${ARGN}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()
