# CPack post-build step of the Debian packages, for what CPack's generator
# cannot say itself:
# - the Multi-Arch field (CPACK_VM_DEB_MULTIARCH: "package=same" ...), so
#   the amd64 and the i386 libraries install side by side; the debug
#   symbols (<package>-dbgsym, files named by build id) of both word sizes
#   always do;
# - ldconfig runs from the "activate-noawait ldconfig" trigger, so the
#   maintainer scripts CPack writes to call it are dropped;
# - a debug symbol package (<package>-dbgsym) gets a correct md5sums file
#   (CPack lists its files by their staging paths) and, as Debian's own,
#   its documentation folder as a link to its package's;
# - every file's time is SOURCE_DATE_EPOCH (the changelog's latest entry),
#   so that two builds give the same packages. dpkg-deb only clamps later
#   times to it, and a checkout's or a build's files may be older.
find_program(DPKG_DEB dpkg-deb REQUIRED)
set(ENV{SOURCE_DATE_EPOCH} "${CPACK_VM_SOURCE_DATE_EPOCH}")
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    if(NOT deb MATCHES "\\.d?deb$")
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
    set(multiarch "")
    foreach(entry IN LISTS CPACK_VM_DEB_MULTIARCH)
        if(entry MATCHES "^${package}=(.+)$")
            set(multiarch ${CMAKE_MATCH_1})
        elseif(entry MATCHES "^([^=]+)=")
            if(package STREQUAL "${CMAKE_MATCH_1}-dbgsym")
                set(multiarch same)
            endif()
        endif()
    endforeach()
    if(multiarch)
        string(REGEX REPLACE "(^|\n)(Architecture: [^\n]+\n)" "\\1\\2Multi-Arch: ${multiarch}\n"
               control "${control}")
    endif()
    file(WRITE "${tree}/DEBIAN/control" "${control}")
    if(package MATCHES "^(.+)-dbgsym$")
        file(MAKE_DIRECTORY "${tree}/usr/share/doc")
        file(CREATE_LINK "${CMAKE_MATCH_1}" "${tree}/usr/share/doc/${package}" SYMBOLIC)
        file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/usr/*")
        list(SORT files)
        set(sums "")
        foreach(name IN LISTS files)
            if(NOT IS_SYMLINK "${tree}/${name}")
                file(MD5 "${tree}/${name}" sum)
                string(APPEND sums "${sum}  ${name}\n")
            endif()
        endforeach()
        file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
    endif()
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
    execute_process(COMMAND find "${tree}" -exec touch --no-dereference
                            --date=@${CPACK_VM_SOURCE_DATE_EPOCH} {} +
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "setting the times in ${tree} failed")
    endif()
    file(REMOVE "${deb}")
    execute_process(COMMAND ${DPKG_DEB} --root-owner-group -Zxz --build "${tree}" "${deb}"
                    OUTPUT_QUIET RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "dpkg-deb --build ${deb} failed")
    endif()
    file(REMOVE_RECURSE "${tree}")
endforeach()
