# Compares the dynamic symbols a shared library defines with the functions the public headers
# declare (KORVANTIS_API): the union of the headers, each function declared in one of them only.
# Run as
#   cmake -DNM=nm -DLIBRARY=libkorvantis_client.so.0 "-DHEADERS=Korvantis_Client.h|Korvantis_Core.h"
#         -P exports_check.cmake
foreach(var NM LIBRARY HEADERS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

# Declared: the name before the first "(" of every declaration that starts with KORVANTIS_API.
string(REPLACE "|" ";" headers "${HEADERS}")
set(declared "")
foreach(path IN LISTS headers)
  file(READ "${path}" header)
  string(REGEX REPLACE "/\\*[^*]*\\*+([^/*][^*]*\\*+)*/" "" header "${header}")  # comments
  string(REGEX REPLACE "#[^\n]*" "" header "${header}")  # preprocessor lines
  string(REGEX MATCHALL "KORVANTIS_API[^;]*" declarations "${header}")
  if(NOT declarations)
    message(FATAL_ERROR "no declarations found in ${path}")
  endif()
  foreach(decl IN LISTS declarations)
    string(REGEX MATCH "([A-Za-z_][A-Za-z0-9_]*)[ \t\r\n]*\\(" found "${decl}")
    if(NOT found)
      message(FATAL_ERROR "no function name in: ${decl}")
    endif()
    set(name "${CMAKE_MATCH_1}")
    list(FIND declared "${name}" seen)
    if(NOT seen EQUAL -1)
      message(FATAL_ERROR "${name} is declared twice (the second time in ${path})")
    endif()
    list(APPEND declared "${name}")
  endforeach()
endforeach()
list(SORT declared)
list(LENGTH declared declared_count)
if(declared_count LESS 10)
  message(FATAL_ERROR "only ${declared_count} declarations found in ${HEADERS}")
endif()

# Exported: every defined dynamic symbol, without a version suffix.
execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}"
  OUTPUT_VARIABLE nm_out RESULT_VARIABLE nm_rc ERROR_VARIABLE nm_err)
if(NOT nm_rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${nm_err}")
endif()
string(REPLACE "\n" ";" lines "${nm_out}")
set(exported "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] +([^ @]+)")
    list(APPEND exported "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT exported)
list(REMOVE_DUPLICATES exported)

set(missing ${declared})
list(REMOVE_ITEM missing ${exported})
set(extra ${exported})
list(REMOVE_ITEM extra ${declared})
if(missing OR extra)
  list(JOIN missing " " missing_text)
  list(JOIN extra " " extra_text)
  message(FATAL_ERROR "exports differ from the headers\n  declared, not exported: ${missing_text}\n"
                      "  exported, not declared: ${extra_text}")
endif()
message(STATUS "${declared_count} functions declared and exported")
