# The package build's configuration (KORVANTIS_REQUIRE_REPORT=ON) fails without uPlot, with a
# message that names what is missing and the script that fetches it; without the option the
# same tree configures and leaves the report out. Run as
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -P require_report_check.cmake
foreach(var SOURCE_DIR WORK_DIR GENERATOR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/uplot")
function(kv_configure require out_rc out_text)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/build-${require}"
            -G "${GENERATOR}" -DKORVANTIS_REQUIRE_REPORT=${require}
            "-DKORVANTIS_UPLOT_DIR=${WORK_DIR}/uplot" -DKORVANTIS_BUILD_TESTS=OFF
            -DKORVANTIS_BUILD_BENCH=OFF
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  set(${out_rc} "${rc}" PARENT_SCOPE)
  set(${out_text} "${out}${err}" PARENT_SCOPE)
endfunction()

kv_configure(ON rc text)
string(REGEX REPLACE "[ \n]+" " " text "${text}")
set(failed "")
if(rc EQUAL 0)
  string(APPEND failed "configuring with KORVANTIS_REQUIRE_REPORT=ON and no uPlot succeeded\n")
endif()
foreach(says "korvantis_report cannot be built: uplot's dist/uPlot.iife.min.js"
             "Run scripts/install-deps.sh")
  string(FIND "${text}" "${says}" at)
  if(at EQUAL -1)
    string(APPEND failed "the message does not say \"${says}\"\n")
  endif()
endforeach()

kv_configure(OFF rc_off text_off)
if(NOT rc_off EQUAL 0 OR NOT text_off MATCHES "korvantis_report is left out")
  string(APPEND failed "without the option the tree does not configure leaving the report out\n")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
if(failed)
  message(FATAL_ERROR "${failed}with the option:\n${text}")
endif()
