# exports.txt names each symbol the SDK's library exports, one a line, as
# `nm -C` prints it with the standard strings written short (std::string,
# std::wstring); lines that begin with # and blank lines are comments. A name
# with a parameter list or a scope (::) is a C++ symbol, any other one a C
# symbol.

# The two spellings of the strings: short in exports.txt, as the demangler
# writes them in symbol names.
set(QIR_SDK_STRING_SHORT "std::string" "std::wstring")
set(QIR_SDK_STRING_LONG
    "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >"
    "std::__cxx11::basic_string<wchar_t, std::char_traits<wchar_t>, std::allocator<wchar_t> >")

# Sets ${out} to the names of exports.txt at `list`, in their order.
function(qir_sdk_read_exports list out)
    file(STRINGS ${list} lines)
    set(names "")
    foreach(line IN LISTS lines)
        if(line STREQUAL "" OR line MATCHES "^#")
            continue()
        endif()
        list(APPEND names "${line}")
    endforeach()
    set(${out} "${names}" PARENT_SCOPE)
endfunction()

# Sets ${out} to the name with the strings written SHORT (as in exports.txt)
# or LONG (as the demangler writes them).
function(qir_sdk_spell_strings name form out)
    foreach(i RANGE 1)
        list(GET QIR_SDK_STRING_SHORT ${i} short)
        list(GET QIR_SDK_STRING_LONG ${i} long)
        if(form STREQUAL "SHORT")
            string(REPLACE "${long}" "${short}" name "${name}")
        else()
            string(REPLACE "${short}" "${long}" name "${name}")
        endif()
    endforeach()
    set(${out} "${name}" PARENT_SCOPE)
endfunction()

# Writes the linker's version script for the names of exports.txt at `list`:
# those global, everything else local.
function(qir_sdk_version_script list script)
    qir_sdk_read_exports(${list} names)
    set(cxx "")
    set(c "")
    foreach(name IN LISTS names)
        if(name MATCHES "[(:]")
            qir_sdk_spell_strings("${name}" LONG name)
            string(APPEND cxx "      \"${name}\";\n")
        else()
            string(APPEND c "    ${name};\n")
        endif()
    endforeach()
    if(NOT cxx STREQUAL "")
        set(cxx "    extern \"C++\" {\n${cxx}    };\n")
    endif()
    file(CONFIGURE OUTPUT ${script}
         CONTENT "/* Made by the build from exports.txt. */\n{\n  global:\n${cxx}${c}  local: *;\n};\n"
         @ONLY)
endfunction()
