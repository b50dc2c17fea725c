# CPack pre-build step of the Debian packages. The staged binaries lose their
# .comment section (compiler versions), as Debian's dh_strip removes it, and
# the $ORIGIN run paths of a relocatable install, since in the packages the
# libraries sit on the loader's own path. Libraries in the private folders
# (CPACK_VM_PRIVATE_LIBDIRS: the HALCON package, the stand-in) keep $ORIGIN
# alone: their neighbours live beside them, the kit's libraries on the
# loader's path.
find_program(OBJCOPY objcopy REQUIRED)
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file IN LISTS staged)
    if(IS_SYMLINK "${file}")
        continue()
    endif()
    file(READ "${file}" magic LIMIT 4 HEX)
    if(NOT magic STREQUAL "7f454c46")
        continue()
    endif()
    set(private OFF)
    foreach(dir IN LISTS CPACK_VM_PRIVATE_LIBDIRS)
        if(file MATCHES "/${dir}/[^/]+$")
            set(private ON)
        endif()
    endforeach()
    execute_process(COMMAND ${OBJCOPY} --remove-section=.comment "${file}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "objcopy failed on ${file}")
    endif()
    if(private)
        file(RPATH_SET FILE "${file}" NEW_RPATH "$ORIGIN")
    else()
        file(RPATH_REMOVE FILE "${file}")
    endif()
endforeach()
