# Installation: the kit's libraries and public headers, vm3d, a CMake package
# (find_package(vm3dkit) with vm3dkit:: targets) and one pkg-config file per
# library. The acquisition stand-in is installed because the libraries need it
# at run time; the HALCON stand-in runtime, because on this platform it is the
# HALCON that the package is loaded into. Internal static targets and test
# helpers stay in the build tree.
include(CMakePackageConfigHelpers)

set(VM3DKIT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vm3dkit)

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
# The package's language interfaces are called from programs that run on
# HALCON, here its stand-in.
set(_vm_pc_VelmoraPackagec_requires "halconstandin")
set(_vm_pc_VelmoraPackagecpp_requires "halconcppstandin")
set(_vm_pc_VelmoraPackagecppxl_requires "halconcppstandin")
set(_vm_pc_halconcppstandin_requires "halconstandin")
set(_vm_pc_halconstandin_description "HALCON stand-in runtime")
set(_vm_pc_halconcppstandin_description "HALCON stand-in runtime, C++ interface")

set(_vm_libraries "")
foreach(lib acquire vlmpeakfinder vm3dcam vmZerlin
            VelmoraPackage VelmoraPackagexl VelmoraPackagec VelmoraPackagecpp VelmoraPackagecppxl)
    if(TARGET ${lib})
        list(APPEND _vm_libraries ${lib})
    endif()
endforeach()

# The HALCON stand-in runtime (C side and C++ side).
set(_vm_halcon_runtime "")
foreach(lib halcon_standin halconcpp_standin)
    if(TARGET ${lib})
        list(APPEND _vm_halcon_runtime ${lib})
    endif()
endforeach()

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

foreach(lib IN LISTS _vm_libraries _vm_halcon_runtime)
    _vm_build_only_includes(${lib})
    # Installed libraries find each other beside themselves.
    set_property(TARGET ${lib} PROPERTY INSTALL_RPATH "$ORIGIN")
endforeach()

install(TARGETS ${_vm_libraries}
    EXPORT vm3dkitTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES
    ${PROJECT_SOURCE_DIR}/include/tev3d_acquire.h
    ${PROJECT_SOURCE_DIR}/include/tev3d_vlmpeakfinder.h
    ${PROJECT_SOURCE_DIR}/include/vm3dcam.h
    ${PROJECT_SOURCE_DIR}/include/vmZerlin.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vm3dkit)
# The package's language-interface headers.
foreach(header HCVelmoraPackage.h HCPPVelmoraPackage.h)
    if(EXISTS ${PROJECT_SOURCE_DIR}/halcon/${header})
        install(FILES ${PROJECT_SOURCE_DIR}/halcon/${header}
                DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vm3dkit)
    endif()
endforeach()

if(_vm_halcon_runtime)
    install(TARGETS ${_vm_halcon_runtime}
        EXPORT vm3dkitTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vm3dkit/halcon-standin)
    # The stand-in's object functions (halcon_standin_testing.h) are how a
    # program on the stand-in makes and reads images, as HALCON's own
    # operators would; the examples use them.
    install(FILES
        ${PROJECT_SOURCE_DIR}/platform/halcon/halcon_standin.h
        ${PROJECT_SOURCE_DIR}/platform/halcon/halcon_standin_cpp.h
        ${PROJECT_SOURCE_DIR}/platform/halcon/halcon_standin_testing.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vm3dkit/halcon-standin)
endif()

if(TARGET vm3d)
    set_property(TARGET vm3d PROPERTY INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS vm3d RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT vm3dkitTargets
    NAMESPACE vm3dkit::
    FILE vm3dkitTargets.cmake
    DESTINATION ${VM3DKIT_CMAKE_DIR})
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
    DESTINATION ${VM3DKIT_CMAKE_DIR})

# pkg-config files locate the prefix from their own place, so the tree may be
# installed anywhere (cmake --install --prefix) and moved afterwards.
file(RELATIVE_PATH _vm_pc_to_prefix "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" _vm_pc_to_prefix "${_vm_pc_to_prefix}")
foreach(lib IN LISTS _vm_libraries _vm_halcon_runtime)
    get_target_property(output ${lib} OUTPUT_NAME)
    if(NOT output)
        set(output ${lib})
    endif()
    # pkg-config names are the library names: -l<name> and <name>.pc.
    set(lib_key ${output})
    set(PC_NAME ${output})
    set(PC_LIBNAME ${output})
    set(PC_PREFIX_FROM_PCFILEDIR ${_vm_pc_to_prefix})
    set(PC_DESCRIPTION "${_vm_pc_${lib_key}_description}")
    if(NOT PC_DESCRIPTION)
        set(PC_DESCRIPTION "${lib} library of the RX7x 3D camera kit")
    endif()
    set(PC_REQUIRES "${_vm_pc_${lib_key}_requires}")
    set(PC_REQUIRES_PRIVATE "${_vm_pc_${lib_key}_requires_private}")
    set(PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}/vm3dkit")
    if(lib IN_LIST _vm_halcon_runtime)
        set(PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}/vm3dkit/halcon-standin")
    endif()
    configure_file(${PROJECT_SOURCE_DIR}/cmake/vm3dkit-library.pc.in
                   ${PROJECT_BINARY_DIR}/pkgconfig/${output}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${output}.pc
            DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
