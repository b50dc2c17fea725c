# Doxygen leaves out a header without a file comment, and with it every
# function the header declares, silently: each installed header must have one.
#   cmake -DHEADERS=a.h|b.h -P check_headers.cmake
string(REPLACE "|" ";" headers "${HEADERS}")
foreach(header IN LISTS headers)
    file(STRINGS ${header} found REGEX "^[ /*]*[@\\\\]file( |$)")
    if(NOT found)
        message(FATAL_ERROR "${header}: no @file comment, so the API reference would leave it out")
    endif()
endforeach()
