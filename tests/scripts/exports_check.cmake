# Compares the dynamic symbols a shared library defines with the functions the public header
# declares (KORVANTIS_API). Run as
#   cmake -DNM=nm -DLIBRARY=libkorvantis_client.so.0 -DHEADER=Korvantis_Client.h -P exports_check.cmake
foreach(var NM LIBRARY HEADER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

# Declared: the name before the first "(" of every declaration that starts with KORVANTIS_API.
file(READ "${HEADER}" header)
string(REGEX REPLACE "/\\*[^*]*\\*+([^/*][^*]*\\*+)*/" "" header "${header}")  # comments
string(REGEX REPLACE "#[^\n]*" "" header "${header}")  # preprocessor lines
string(REGEX MATCHALL "KORVANTIS_API[^;]*" declarations "${header}")
set(declared "")
foreach(decl IN LISTS declarations)
  string(REGEX MATCH "([A-Za-z_][A-Za-z0-9_]*)[ \t\r\n]*\\(" found "${decl}")
  if(NOT found)
    message(FATAL_ERROR "no function name in: ${decl}")
  endif()
  list(APPEND declared "${CMAKE_MATCH_1}")
endforeach()
list(SORT declared)
list(REMOVE_DUPLICATES declared)
list(LENGTH declared declared_count)
if(declared_count LESS 10)
  message(FATAL_ERROR "only ${declared_count} declarations found in ${HEADER}")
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
  message(FATAL_ERROR "exports differ from the header\n  declared, not exported: ${missing_text}\n"
                      "  exported, not declared: ${extra_text}")
endif()
message(STATUS "${declared_count} functions declared and exported")
