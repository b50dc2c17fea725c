# CPack pre-build step of the Debian packages: the staged binaries lose the
# $ORIGIN run paths of a relocatable install, since in the packages the
# libraries sit on the loader's own path. The HALCON stand-in keeps its run
# path: it lives in a private folder and its C++ library needs the C one.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file IN LISTS staged)
    if(IS_SYMLINK "${file}" OR file MATCHES "/${CPACK_VM_STANDIN_LIBDIR}/")
        continue()
    endif()
    file(READ "${file}" magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
        file(RPATH_REMOVE FILE "${file}")
    endif()
endforeach()
