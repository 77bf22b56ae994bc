# Fails when a file of the service (or of its tests) includes a folder of the
# service above its own. Run as: cmake -DROOT=<tree> -P check_layers.cmake
# The layers, lowest first: net < session < engine < plugins < console < app. A folder
# may include its own and every folder below it; plugin_tool stands on
# plugins (and what is below), and nothing includes app/ or plugin_tool/ but
# themselves. tests/service/<folder> follows the rule of <folder>.
if(NOT ROOT)
    message(FATAL_ERROR "ROOT (the tree to check) is not set")
endif()
set(layers net session engine plugins console app)
set(below_plugin_tool net session engine plugins)

# Sets ${out} to the folders a file of folder may include.
function(allowed_for folder out)
    if(folder STREQUAL "plugin_tool")
        set(${out} ${below_plugin_tool} plugin_tool PARENT_SCOPE)
        return()
    endif()
    list(FIND layers ${folder} rank)
    if(rank LESS 0)
        set(${out} "" PARENT_SCOPE)
        return()
    endif()
    math(EXPR last "${rank} + 1")
    list(SUBLIST layers 0 ${last} allowed)
    set(${out} ${allowed} PARENT_SCOPE)
endfunction()

set(violations 0)
set(checked 0)
foreach(base service tests/service)
    file(GLOB_RECURSE files LIST_DIRECTORIES false ${ROOT}/${base}/*.h ${ROOT}/${base}/*.cpp)
    foreach(file ${files})
        file(RELATIVE_PATH rel ${ROOT}/${base} ${file})
        string(REGEX MATCH "^[^/]+" folder "${rel}")
        if(folder STREQUAL rel)
            set(folder "")  # a file directly in the base belongs to no layer
        endif()
        allowed_for("${folder}" allowed)
        file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]service/")
        foreach(line ${includes})
            math(EXPR checked "${checked} + 1")
            string(REGEX REPLACE "^[^\"<]*[\"<]service/([^/\">]+)/?.*$" "\\1" target "${line}")
            list(FIND allowed "${target}" found)
            if(found LESS 0)
                message(SEND_ERROR "${base}/${rel} (layer '${folder}') includes service/${target}/: "
                                   "not a layer below it: ${line}")
                math(EXPR violations "${violations} + 1")
            endif()
        endforeach()
    endforeach()
endforeach()
if(checked EQUAL 0)
    message(FATAL_ERROR "no #include \"service/...\" line found below ${ROOT}: wrong tree?")
endif()
if(violations GREATER 0)
    message(FATAL_ERROR "${violations} include(s) against the layering")
endif()
message(STATUS "layering holds: ${checked} service includes checked")
