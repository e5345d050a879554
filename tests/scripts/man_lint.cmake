# Lints every man page with mandoc and fails on any message, except that a page names
# another page that is not installed yet. Run as
#   cmake -DMANDOC=mandoc -DPAGES_DIR=data/man -P man_lint.cmake
foreach(var MANDOC PAGES_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

file(GLOB pages "${PAGES_DIR}/*.[1-8]")
list(LENGTH pages count)
if(count LESS 4)
  message(FATAL_ERROR "only ${count} pages in ${PAGES_DIR}")
endif()
set(failed "")
foreach(page IN LISTS pages)
  execute_process(COMMAND "${MANDOC}" -Tlint "${page}" OUTPUT_VARIABLE out ERROR_VARIABLE err
                  RESULT_VARIABLE rc)
  string(REPLACE "\n" ";" lines "${out}${err}")
  foreach(line IN LISTS lines)
    if(line STREQUAL "" OR line MATCHES "STYLE: referenced manual not found"
       OR line MATCHES "outdated mandoc.db")
      continue()
    endif()
    string(APPEND failed "${line}\n")
  endforeach()
endforeach()
if(failed)
  message(FATAL_ERROR "mandoc -Tlint:\n${failed}")
endif()
message(STATUS "${count} pages lint clean")
