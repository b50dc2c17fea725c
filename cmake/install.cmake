# Installation, split into components that become the Debian packages
# (cmake/packaging.cmake); a component's development files go into one of
# their own:
#   runtime                     the C libraries (libvm3dcam.so.1 and the others)
#   development                 their headers, the .so links, the CMake package
#                               and the pkg-config files
#   tools                       vm3d, its man page and its bash completion
#   halcon                      the HALCON package libraries in a folder of
#                               their own (the operator libraries under the
#                               names HALCON loads)
#   halcon-development          their headers, .so links, pkg-config files and
#                               CMake targets
#   halcon-standin              the HALCON stand-in runtime, in a folder of
#                               its own so that it never shadows a real HALCON
#   halcon-standin-development  its headers, pkg-config files and CMake targets
#   python, doc                 the Python package (python/), the API
#                               reference (doc/)
# Internal static targets and test helpers stay in the build tree.
include(CMakePackageConfigHelpers)

set(VM3DKIT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vm3dkit)
# HALCON finds extension packages in folders of their own (its extension
# package path), never in the loader's; programs on the language interfaces
# find them through their run path, which pkg-config and CMake give them.
set(VM3DKIT_HALCON_LIBDIR ${CMAKE_INSTALL_LIBDIR}/vm3dkit/halcon)
# Off the linker's and the loader's search paths: only programs that ask
# for the stand-in (pkg-config, CMake) find it.
set(VM3DKIT_STANDIN_LIBDIR ${CMAKE_INSTALL_LIBDIR}/vm3dkit/halcon-standin)
set(VM3DKIT_STANDIN_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/vm3dkit/halcon-standin)

# name  -> pkg-config "Requires" (public) ; "Requires.private"
set(_vm_pc_acquire_requires "")
set(_vm_pc_vlmpeakfinder_requires "acquire")
set(_vm_pc_vm3dcam_requires "acquire")
set(_vm_pc_vm3dcam_requires_private "vlmpeakfinder")
set(_vm_pc_vmZerlin_requires "")
set(_vm_pc_vmZerlin_description "Zerlin line decoder")
set(_vm_pc_acquire_description "Acquisition library stand-in: frames, frame grabbers, profiles")
set(_vm_pc_vlmpeakfinder_description "RX71/RX72/RX73 peak data decoder")
set(_vm_pc_vm3dcam_description "RX7x 3D camera library")
set(_vm_pc_vm3dcal_requires "")
set(_vm_pc_vm3dcal_description "RX7x calibration: profiles in millimetres")
# The package's language interfaces run on HALCON; which HALCON (the real
# one or the stand-in) is the program's choice, so their files do not
# require the stand-in.
set(_vm_pc_halconcppstandin_requires "halconstandin")
set(_vm_pc_halconstandin_description "HALCON stand-in runtime")
set(_vm_pc_halconcppstandin_description "HALCON stand-in runtime, C++ interface")

# The targets that exist, of those named. A library whose build-tree copy
# carries test support installs its shipped build, <name>_shipped.
function(_vm_existing out)
    set(found "")
    foreach(target IN LISTS ARGN)
        if(TARGET ${target}_shipped)
            list(APPEND found ${target}_shipped)
        elseif(TARGET ${target})
            list(APPEND found ${target})
        endif()
    endforeach()
    set(${out} ${found} PARENT_SCOPE)
endfunction()
_vm_existing(_vm_kit_libraries acquire vlmpeakfinder vm3dcam vmZerlin vm3dcal)
_vm_existing(_vm_halcon_libraries
    VelmoraPackage VelmoraPackagexl VelmoraPackagec VelmoraPackagecpp VelmoraPackagecppxl)
_vm_existing(_vm_halcon_runtime halcon_standin halconcpp_standin)

# Include folders given as plain source-tree paths only make sense in the
# build tree; keep them there so the exported targets point at the installed
# headers alone.
function(_vm_build_only_includes target)
    get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
    if(NOT dirs)
        return()
    endif()
    set(fixed "")
    foreach(dir IN LISTS dirs)
        if(dir MATCHES "^\\$<" OR NOT IS_ABSOLUTE "${dir}")
            list(APPEND fixed "${dir}")
        else()
            list(APPEND fixed "$<BUILD_INTERFACE:${dir}>")
        endif()
    endforeach()
    set_property(TARGET ${target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${fixed}")
endfunction()

# In the build tree the libraries link the copy of a library that carries
# test support (acquire), whose shipped build installs in its place. Linked
# by file rather than as a target, the copy stays out of the exported CMake
# package, which names the shipped build alone.
function(_vm_link_copies_by_file target)
    get_target_property(links ${target} LINK_LIBRARIES)
    if(NOT links)
        return()
    endif()
    set(fixed "")
    foreach(item IN LISTS links)
        if(TARGET ${item} AND TARGET ${item}_shipped)
            list(APPEND fixed "$<TARGET_LINKER_FILE:${item}>")
            add_dependencies(${target} ${item})
        else()
            list(APPEND fixed "${item}")
        endif()
    endforeach()
    set_property(TARGET ${target} PROPERTY LINK_LIBRARIES "${fixed}")
endfunction()

# Installed libraries find each other beside themselves, so an installed
# tree may be moved; the HALCON package's also find the kit's libraries two
# levels up. The Debian packages drop these run paths again where the
# libraries sit on the loader's own path (cmake/deb_pre_build.cmake).
foreach(lib IN LISTS _vm_kit_libraries _vm_halcon_libraries _vm_halcon_runtime)
    _vm_build_only_includes(${lib})
    _vm_link_copies_by_file(${lib})
    set_property(TARGET ${lib} PROPERTY INSTALL_RPATH "$ORIGIN")
endforeach()
foreach(lib IN LISTS _vm_halcon_libraries)
    set_property(TARGET ${lib} APPEND PROPERTY INSTALL_RPATH "$ORIGIN/../..")
endforeach()

install(TARGETS ${_vm_kit_libraries}
    EXPORT vm3dkitTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
            NAMELINK_COMPONENT development)
# Every header of include/ is a public one.
file(GLOB VM_PUBLIC_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/*.h)
install(FILES ${VM_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vm3dkit
        COMPONENT development)

if(_vm_halcon_libraries)
    install(TARGETS ${_vm_halcon_libraries}
        EXPORT vm3dkitHalconTargets
        LIBRARY DESTINATION ${VM3DKIT_HALCON_LIBDIR} COMPONENT halcon
                NAMELINK_COMPONENT halcon-development)
    # The package's language-interface headers.
    foreach(header HCVelmoraPackage.h HCPPVelmoraPackage.h)
        if(EXISTS ${PROJECT_SOURCE_DIR}/halcon/${header})
            install(FILES ${PROJECT_SOURCE_DIR}/halcon/${header}
                    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vm3dkit COMPONENT halcon-development)
        endif()
    endforeach()
    install(EXPORT vm3dkitHalconTargets
        NAMESPACE vm3dkit::
        FILE vm3dkitHalconTargets.cmake
        DESTINATION ${VM3DKIT_CMAKE_DIR}
        COMPONENT halcon-development)
endif()

if(_vm_halcon_runtime)
    install(TARGETS ${_vm_halcon_runtime}
        EXPORT vm3dkitHalconStandinTargets
        LIBRARY DESTINATION ${VM3DKIT_STANDIN_LIBDIR} COMPONENT halcon-standin
                NAMELINK_COMPONENT halcon-standin-development
        INCLUDES DESTINATION ${VM3DKIT_STANDIN_INCLUDEDIR})
    # Halcon.h and HalconCpp.h give the package's headers the names a HALCON
    # installation provides. The stand-in's object functions
    # (halcon_standin_testing.h) are how a program on the stand-in makes and
    # reads images, as HALCON's own operators would; the examples use them.
    install(FILES
        ${PROJECT_SOURCE_DIR}/platform/halcon/Halcon.h
        ${PROJECT_SOURCE_DIR}/platform/halcon/HalconCpp.h
        ${PROJECT_SOURCE_DIR}/platform/halcon/halcon_standin.h
        ${PROJECT_SOURCE_DIR}/platform/halcon/halcon_standin_cpp.h
        ${PROJECT_SOURCE_DIR}/platform/halcon/halcon_standin_testing.h
        DESTINATION ${VM3DKIT_STANDIN_INCLUDEDIR}
        COMPONENT halcon-standin-development)
    install(EXPORT vm3dkitHalconStandinTargets
        NAMESPACE vm3dkit::
        FILE vm3dkitHalconStandinTargets.cmake
        DESTINATION ${VM3DKIT_CMAKE_DIR}
        COMPONENT halcon-standin-development)
endif()

if(TARGET vm3d)
    set_property(TARGET vm3d PROPERTY INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS vm3d RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
    # Installed compressed, as Debian wants it; without a time stamp, so the
    # file is the same in every build.
    set(_vm_man ${PROJECT_BINARY_DIR}/man/vm3d.1.gz)
    file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man)
    execute_process(COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/tools/man/vm3d.1
                    OUTPUT_FILE ${_vm_man} RESULT_VARIABLE _vm_rc)
    if(NOT _vm_rc EQUAL 0)
        message(FATAL_ERROR "gzip failed on tools/man/vm3d.1")
    endif()
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${PROJECT_SOURCE_DIR}/tools/man/vm3d.1)
    install(FILES ${_vm_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
    install(FILES ${PROJECT_SOURCE_DIR}/tools/completion/vm3d.bash
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
            RENAME vm3d COMPONENT tools)
endif()

install(EXPORT vm3dkitTargets
    NAMESPACE vm3dkit::
    FILE vm3dkitTargets.cmake
    DESTINATION ${VM3DKIT_CMAKE_DIR}
    COMPONENT development)
configure_package_config_file(
    ${PROJECT_SOURCE_DIR}/cmake/vm3dkit-config.cmake.in
    ${PROJECT_BINARY_DIR}/cmake/vm3dkit-config.cmake
    INSTALL_DESTINATION ${VM3DKIT_CMAKE_DIR})
write_basic_package_version_file(
    ${PROJECT_BINARY_DIR}/cmake/vm3dkit-config-version.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/cmake/vm3dkit-config.cmake
    ${PROJECT_BINARY_DIR}/cmake/vm3dkit-config-version.cmake
    DESTINATION ${VM3DKIT_CMAKE_DIR}
    COMPONENT development)

# pkg-config files name the prefix the tree is installed into (/usr for the
# packages), so that pkg-config drops the system's own folders from what it
# prints; they are written at install time, when that prefix is known. A
# tree unpacked or moved elsewhere is reached with PKG_CONFIG_SYSROOT_DIR or
# --define-variable=prefix=....
# HALCON loads the operator libraries; no program links them, so they have
# none.
set(_vm_pc_halcon_libraries ${_vm_halcon_libraries})
list(REMOVE_ITEM _vm_pc_halcon_libraries VelmoraPackage VelmoraPackagexl)
foreach(lib IN LISTS _vm_kit_libraries _vm_pc_halcon_libraries _vm_halcon_runtime)
    get_target_property(output ${lib} OUTPUT_NAME)
    if(NOT output)
        set(output ${lib})
    endif()
    # pkg-config names are the library names: -l<name> and <name>.pc.
    set(lib_key ${output})
    set(PC_NAME ${output})
    set(PC_LIBNAME ${output})
    set(PC_DESCRIPTION "${_vm_pc_${lib_key}_description}")
    if(NOT PC_DESCRIPTION)
        set(PC_DESCRIPTION "${lib} library of the RX7x 3D camera kit")
    endif()
    set(PC_REQUIRES "${_vm_pc_${lib_key}_requires}")
    set(PC_REQUIRES_PRIVATE "${_vm_pc_${lib_key}_requires_private}")
    set(PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
    set(PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}/vm3dkit")
    set(PC_LIBS_EXTRA "")
    # Off the loader's path, the HALCON package and the stand-in are found
    # through the run path of the programs linked against them.
    if(lib IN_LIST _vm_halcon_runtime)
        set(PC_LIBDIR "\${prefix}/${VM3DKIT_STANDIN_LIBDIR}")
        set(PC_INCLUDEDIR "\${prefix}/${VM3DKIT_STANDIN_INCLUDEDIR}")
        set(PC_LIBS_EXTRA " -Wl,-rpath,\${libdir}")
        set(component halcon-standin-development)
    elseif(lib IN_LIST _vm_halcon_libraries)
        set(PC_LIBDIR "\${prefix}/${VM3DKIT_HALCON_LIBDIR}")
        set(PC_LIBS_EXTRA " -Wl,-rpath,\${libdir}")
        set(component halcon-development)
    else()
        set(component development)
    endif()
    # The prefix is filled in at install time.
    set(PC_PREFIX "@PC_PREFIX@")
    set(template ${PROJECT_BINARY_DIR}/pkgconfig/${output}.pc.in)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/vm3dkit-library.pc.in ${template} @ONLY)
    set(installed ${PROJECT_BINARY_DIR}/pkgconfig/installed/${output}.pc)
    install(CODE "set(PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
                  configure_file(\"${template}\" \"${installed}\" @ONLY)"
            COMPONENT ${component})
    install(FILES ${installed} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT ${component})
endforeach()

# The API reference (vm3dkit-doc).
include(apidoc)
