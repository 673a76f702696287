# cmake -DSOURCE_DIR=... -P kernel_count.cmake
#
# The number of kernels that README.md's first line and debian/control's
# description give in words is the catalog's: one KERNEL line of
# catalog/kernels.def per kernel. (README.md's "Adding a kernel" names both.)
cmake_minimum_required(VERSION 3.25)
file(STRINGS "${SOURCE_DIR}/catalog/kernels.def" rows REGEX "^KERNEL\\(")
list(LENGTH rows count)
set(ones "" one two three four five six seven eight nine ten eleven twelve thirteen fourteen
  fifteen sixteen seventeen eighteen nineteen)
set(tens "" "" twenty thirty forty fifty sixty seventy eighty ninety)
if(count LESS 20)
  list(GET ones ${count} word)
elseif(count LESS 100)
  math(EXPR t "${count} / 10")
  math(EXPR u "${count} % 10")
  list(GET tens ${t} word)
  if(u GREATER 0)
    list(GET ones ${u} unit)
    string(APPEND word "-${unit}")
  endif()
else()
  message(FATAL_ERROR "${count} kernels: write the count's words for it here")
endif()
string(SUBSTRING "${word}" 0 1 first)
string(TOUPPER "${first}" first)
string(SUBSTRING "${word}" 1 -1 rest)
set(word "${first}${rest}")

foreach(file README.md debian/control)
  file(READ "${SOURCE_DIR}/${file}" text)
  if(NOT text MATCHES "(^|\n) ?${word} (CPU )?compute kernels")
    message(FATAL_ERROR "${file} does not say \"${word} ... compute kernels\": the catalog "
      "has ${count} kernels")
  endif()
endforeach()
message(STATUS "README.md and debian/control say ${word}: ${count} kernels in the catalog")
