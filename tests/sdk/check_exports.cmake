# Fails unless the dynamic symbols a library defines are exactly the names of
# an exports.txt (see sdk/cmake/QIRSDKExports.cmake for its form); with
# REQUIRED_ONLY, only that each listed name is among them and none of the
# names in ABSENT (a list).
# Run as: cmake -DNM=<nm> -DLIBRARY=<file> -DLIST=<exports.txt>
#         [-DREQUIRED_ONLY=ON [-DABSENT=<names>]] -P check_exports.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var NM LIBRARY LIST)
    if(NOT ${var})
        message(FATAL_ERROR "${var} is not set")
    endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/../../sdk/cmake/QIRSDKExports.cmake)

execute_process(COMMAND ${NM} -D --defined-only -C ${LIBRARY} OUTPUT_VARIABLE out
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE ";" "\\;" out "${out}")
string(REPLACE "\n" ";" lines "${out}")
set(exported "")
foreach(line IN LISTS lines)
    # "<address> <type> <name>"; the name may hold blanks.
    if(line MATCHES "^[0-9a-f]+ [A-Za-z] (.+)$")
        qir_sdk_spell_strings("${CMAKE_MATCH_1}" SHORT name)
        list(APPEND exported "${name}")
    endif()
endforeach()
list(REMOVE_DUPLICATES exported)  # constructors and destructors come twice

qir_sdk_read_exports(${LIST} listed)
set(missing ${listed})
list(REMOVE_ITEM missing ${exported})
set(extra "")
set(forbidden "")
if(NOT REQUIRED_ONLY)
    set(extra ${exported})
    list(REMOVE_ITEM extra ${listed})
endif()
foreach(name IN LISTS ABSENT)
    if(name IN_LIST exported)
        list(APPEND forbidden "${name}")
    endif()
endforeach()
foreach(name IN LISTS missing)
    message(SEND_ERROR "listed but not exported: ${name}")
endforeach()
foreach(name IN LISTS extra)
    message(SEND_ERROR "exported but not listed: ${name}")
endforeach()
foreach(name IN LISTS forbidden)
    message(SEND_ERROR "exported but must not be: ${name}")
endforeach()
if(missing OR extra OR forbidden)
    message(FATAL_ERROR "${LIBRARY} does not export what ${LIST} lists")
endif()
list(LENGTH exported count)
message(STATUS "${LIBRARY}: the ${count} exported symbols agree with ${LIST}")
