# CPack post-build step of the Debian packages, for what CPack's generator
# cannot say itself:
# - the Multi-Arch field (CPACK_VM_DEB_MULTIARCH: "package=same" ...), so
#   the amd64 and the i386 libraries install side by side;
# - ldconfig runs from the "activate-noawait ldconfig" trigger, so the
#   maintainer scripts CPack writes to call it are dropped.
find_program(DPKG_DEB dpkg-deb REQUIRED)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    if(NOT deb MATCHES "\\.deb$")
        continue()
    endif()
    set(tree "${deb}.tree")
    file(REMOVE_RECURSE "${tree}")
    execute_process(COMMAND ${DPKG_DEB} -R "${deb}" "${tree}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "dpkg-deb -R ${deb} failed")
    endif()
    file(READ "${tree}/DEBIAN/control" control)
    string(REGEX MATCH "(^|\n)Package: ([^\n]+)" _ "${control}")
    set(package "${CMAKE_MATCH_2}")
    foreach(entry IN LISTS CPACK_VM_DEB_MULTIARCH)
        if(entry MATCHES "^${package}=(.+)$")
            string(REGEX REPLACE "(^|\n)(Architecture: [^\n]+\n)" "\\1\\2Multi-Arch: ${CMAKE_MATCH_1}\n"
                   control "${control}")
        endif()
    endforeach()
    file(WRITE "${tree}/DEBIAN/control" "${control}")
    if(EXISTS "${tree}/DEBIAN/triggers")
        foreach(script postinst postrm)
            if(EXISTS "${tree}/DEBIAN/${script}")
                file(READ "${tree}/DEBIAN/${script}" text)
                # CPack's own script is the ldconfig call and nothing else.
                string(REGEX REPLACE "[ \t\n]+" " " flat "${text}")
                if(flat MATCHES "^#!/bin/sh set -e if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then ldconfig fi ?$")
                    file(REMOVE "${tree}/DEBIAN/${script}")
                endif()
            endif()
        endforeach()
    endif()
    file(REMOVE "${deb}")
    execute_process(COMMAND ${DPKG_DEB} --root-owner-group -Zxz --build "${tree}" "${deb}"
                    OUTPUT_QUIET RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "dpkg-deb --build ${deb} failed")
    endif()
    file(REMOVE_RECURSE "${tree}")
endforeach()
