# Debian packages made by CPack from the install components (install.cmake):
#   cpack -G DEB  (scripts/package builds, checks and lists them)
# One package per component; the runtime libraries install beside those of
# the other word size (Multi-Arch: same), so libvm3dkit1:i386 and
# libvm3dkit1:amd64 can be installed together.
#
# The setup runs at the end of the top-level folder, once every component is
# known: a "python" component becomes python3-vm3dkit when it exists, a
# "doc" component vm3dkit-doc.

set(VM_DEB_MAINTAINER "The vm3dkit developers <maintainers@vm3dkit.example.org>")

# component  package name  section  Multi-Arch. The runtime package is named
# after the libraries' SONAME major (libvm3dcam.so.1: libvm3dkit1), which all
# of them share; scripts/abi-check fails when one of them leaves it.
set(_vm_deb_runtime                    libvm3dkit${PROJECT_VERSION_MAJOR} libs  same)
set(_vm_deb_development                libvm3dkit-dev                 libdevel  same)
set(_vm_deb_tools                      vm3dkit-tools                  utils     foreign)
set(_vm_deb_halcon                     vm3dkit-halcon                 libs      same)
set(_vm_deb_halcon-development         vm3dkit-halcon-dev             libdevel  same)
set(_vm_deb_halcon-standin             vm3dkit-halcon-standin         libs      same)
set(_vm_deb_halcon-standin-development vm3dkit-halcon-standin-dev     libdevel  same)
set(_vm_deb_python                     python3-vm3dkit                python    "")
set(_vm_deb_doc                        vm3dkit-doc                    doc       foreign)

# Synopsis (the Description's first line) and long description of each.
set(_vm_deb_runtime_summary "RX7x 3D camera kit - shared libraries")
set(_vm_deb_runtime_text
"The kit opens RX71, RX72 and RX73 laser-triangulation cameras over GigE
Vision or on a recording, reads and writes their features, grabs frames and
decodes the embedded peak data into profile, width, quality and line-scan
arrays.

This package holds the camera library (libvm3dcam), the peak data decoder
(libvlmpeakfinder), the acquisition library (libacquire), the Zerlin
line decoder (libvmZerlin) and the calibration library (libvm3dcal).")
set(_vm_deb_development_summary "RX7x 3D camera kit - development files")
set(_vm_deb_development_text
"Headers of the kit's C interfaces (in /usr/include/vm3dkit), the links for
linking against its libraries, the CMake package (find_package(vm3dkit))
and one pkg-config file per library.")
set(_vm_deb_tools_summary "RX7x 3D camera kit - command-line tool vm3d")
set(_vm_deb_tools_text
"vm3d shows and sets a camera's features, scans into range images, point
clouds and CSV files, records raw frames and decodes Zerlin-coded images.
With its manual page and bash completion.")
set(_vm_deb_halcon_summary "RX7x 3D camera kit - HALCON extension package")
set(_vm_deb_halcon_text
"The HALCON package VelmoraPackage with the operators vm_zl_demod and
vm_zl_demod_color (libVelmoraPackage, libVelmoraPackagexl) and its C and
C++ language interfaces, in a folder of their own
(lib/<triplet>/vm3dkit/halcon) for HALCON's extension package path. The
operator libraries keep the names HALCON loads. HALCON itself is not part
of this package.")
set(_vm_deb_halcon-development_summary "RX7x 3D camera kit - HALCON extension package, development files")
set(_vm_deb_halcon-development_text
"Headers of the HALCON package's C and C++ language interfaces, the links
for linking against them, their pkg-config files and CMake targets. The
headers include HALCON's own (Halcon.h, HalconCpp.h), which a HALCON
installation or the stand-in's development package provides.")
set(_vm_deb_halcon-standin_summary "RX7x 3D camera kit - HALCON stand-in runtime")
set(_vm_deb_halcon-standin_text
"A small runtime that serves the HALCON package's calls, so the package and
programs using its language interfaces run without HALCON. It installs into
a folder of its own (lib/<triplet>/vm3dkit/halcon-standin) and is found
only by programs built against it, never in place of a real HALCON.")
set(_vm_deb_halcon-standin-development_summary "RX7x 3D camera kit - HALCON stand-in, development files")
set(_vm_deb_halcon-standin-development_text
"Headers of the HALCON stand-in runtime, among them Halcon.h and HalconCpp.h
with the names of HALCON's interfaces that the HALCON package's headers use,
and its pkg-config files and CMake targets.")
set(_vm_deb_python_summary "RX7x 3D camera kit - Python 3 module")
set(_vm_deb_python_text
"The package vm3dkit: cameras, frames, the peak finder and Zerlin decoding
with numpy arrays, for Debian's Python 3.")
set(_vm_deb_doc_summary "RX7x 3D camera kit - API reference")
set(_vm_deb_doc_text
"The reference of the kit's C interfaces, generated from the installed
headers, and of the Python package vm3dkit, as HTML in
/usr/share/doc/vm3dkit-doc/html.")

# The Debian changelog, compressed without a time stamp so that the amd64
# and i386 packages carry the same file (Multi-Arch: same needs that).
set(_vm_deb_changelog ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
execute_process(COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog
                OUTPUT_FILE ${_vm_deb_changelog} RESULT_VARIABLE _vm_rc)
if(NOT _vm_rc EQUAL 0)
    message(FATAL_ERROR "gzip failed on packaging/changelog")
endif()
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/packaging/changelog)

# Every file of the packages carries the time of the changelog's latest
# entry, as Debian's own builds do, so that two builds of one commit give the
# same packages (dpkg-deb clamps the files' times to it).
# The packages' revision is the latest entry's, too (1.0.0-2: 2).
foreach(_vm_field Timestamp Version)
    execute_process(COMMAND dpkg-parsechangelog -l ${PROJECT_SOURCE_DIR}/packaging/changelog -S${_vm_field}
                    OUTPUT_VARIABLE _vm_changelog_${_vm_field} OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE _vm_rc)
    if(NOT _vm_rc EQUAL 0)
        message(FATAL_ERROR "dpkg-parsechangelog failed on packaging/changelog")
    endif()
endforeach()
set(VM_SOURCE_DATE_EPOCH ${_vm_changelog_Timestamp})
string(REGEX REPLACE "^.*-" "" VM_DEB_RELEASE "${_vm_changelog_Version}")

macro(vm_setup_packages)
    get_cmake_property(_vm_installed COMPONENTS)
    set(CPACK_COMPONENTS_ALL "")
    foreach(_vm_comp runtime development tools halcon halcon-development halcon-standin
                     halcon-standin-development python doc)
        if(NOT _vm_comp IN_LIST _vm_installed)
            continue()
        endif()
        list(APPEND CPACK_COMPONENTS_ALL ${_vm_comp})
        string(TOUPPER "${_vm_comp}" _vm_up)
        list(GET _vm_deb_${_vm_comp} 0 _vm_name)
        list(GET _vm_deb_${_vm_comp} 1 _vm_section)
        set(CPACK_DEBIAN_${_vm_up}_PACKAGE_NAME ${_vm_name})
        set(CPACK_DEBIAN_${_vm_up}_PACKAGE_SECTION ${_vm_section})
        set(CPACK_COMPONENT_${_vm_up}_DESCRIPTION
            "${_vm_deb_${_vm_comp}_summary}\n${_vm_deb_${_vm_comp}_text}")
        set(_vm_doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_vm_name})
        install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${_vm_deb_changelog}
                DESTINATION ${_vm_doc} COMPONENT ${_vm_comp})
        if(EXISTS ${PROJECT_SOURCE_DIR}/packaging/lintian/${_vm_name})
            install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian/${_vm_name}
                    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
                    COMPONENT ${_vm_comp})
        endif()
        list(GET _vm_deb_${_vm_comp} 2 _vm_multiarch)
        if(_vm_multiarch)
            list(APPEND VM_DEB_MULTIARCH "${_vm_name}=${_vm_multiarch}")
        endif()
    endforeach()

    # Packages built on the kit's own packages depend on exactly this version
    # of them; development files need what they load and link.
    set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
    set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
    set(CPACK_COMPONENT_HALCON_DEPENDS runtime)
    # Its targets file is loaded by the kit's vm3dkit-config.cmake.
    set(CPACK_COMPONENT_HALCON-DEVELOPMENT_DEPENDS halcon development)
    set(CPACK_COMPONENT_HALCON-STANDIN-DEVELOPMENT_DEPENDS halcon-standin development)
    # 1.0.0-2 moved the development files out of the runtime packages.
    set(CPACK_DEBIAN_HALCON-DEVELOPMENT_PACKAGE_BREAKS "vm3dkit-halcon (<< 1.0.0-2)")
    set(CPACK_DEBIAN_HALCON-DEVELOPMENT_PACKAGE_REPLACES "vm3dkit-halcon (<< 1.0.0-2)")
    set(CPACK_DEBIAN_HALCON-STANDIN-DEVELOPMENT_PACKAGE_BREAKS "vm3dkit-halcon-standin (<< 1.0.0-2)")
    set(CPACK_DEBIAN_HALCON-STANDIN-DEVELOPMENT_PACKAGE_REPLACES "vm3dkit-halcon-standin (<< 1.0.0-2)")
    set(CPACK_DEBIAN_HALCON_PACKAGE_SUGGESTS vm3dkit-halcon-standin)
    set(CPACK_DEBIAN_HALCON-DEVELOPMENT_PACKAGE_SUGGESTS vm3dkit-halcon-standin-dev)
    if("python" IN_LIST CPACK_COMPONENTS_ALL)
        # The module is built for one Python version, and the package
        # imports numpy.
        set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)
        execute_process(COMMAND ${Python3_EXECUTABLE} -c
                            "import sys; print(sys.version_info[0], sys.version_info[1])"
                        OUTPUT_VARIABLE _vm_py OUTPUT_STRIP_TRAILING_WHITESPACE)
        separate_arguments(_vm_py)
        list(GET _vm_py 0 _vm_py_major)
        list(GET _vm_py 1 _vm_py_minor)
        math(EXPR _vm_py_next "${_vm_py_minor} + 1")
        set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
            "python3 (>= ${_vm_py_major}.${_vm_py_minor}~), python3 (<< ${_vm_py_major}.${_vm_py_next}), python3-numpy")
    endif()
    set(CPACK_DEBIAN_DOC_PACKAGE_ARCHITECTURE all)
    # The libraries' triggers run ldconfig (instead of maintainer scripts).
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)

    # What the packages hold, so that a package build need not build the
    # rest (scripts/package).
    add_custom_target(packaged)
    foreach(_vm_target IN LISTS _vm_kit_libraries _vm_halcon_libraries _vm_halcon_runtime
                                ITEMS vm3d _vm3dkit apidoc)
        if(TARGET ${_vm_target})
            add_dependencies(packaged ${_vm_target})
        endif()
    endforeach()

    set(CPACK_GENERATOR DEB)
    set(CPACK_PACKAGE_NAME vm3dkit)
    set(CPACK_PACKAGE_VENDOR "The vm3dkit developers")
    set(CPACK_PACKAGE_CONTACT "${VM_DEB_MAINTAINER}")
    set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
    # No summary of the kit as a whole: CPack would put it in front of every
    # package's own synopsis.
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_RELEASE ${VM_DEB_RELEASE})
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VM_DEB_ARCH})
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_PACKAGE_SOURCE vm3dkit)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
    # Only the intermediate archive: the post-build step packs again with xz.
    set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
    # The debug information goes into <package>-dbgsym, by build id
    # (/usr/lib/debug/.build-id/), where gdb and debuginfod look; the
    # packaged binaries are stripped as they are split.
    set(CPACK_STRIP_FILES OFF)
    set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
    # The kit's own libraries are found in the runtime package's staging
    # folder (cmake/deb_config.cmake); the dependency on that package is the
    # component dependency.
    set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/deb_config.cmake)
    set(CPACK_VM_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
    set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_pre_build.cmake)
    set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_post_build.cmake)
    set(CPACK_VM_DEB_MULTIARCH "${VM_DEB_MULTIARCH}")
    set(CPACK_VM_PRIVATE_LIBDIRS "${VM3DKIT_HALCON_LIBDIR};${VM3DKIT_STANDIN_LIBDIR}")
    set(CPACK_VM_SOURCE_DATE_EPOCH "${VM_SOURCE_DATE_EPOCH}")
    include(CPack)
endmacro()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL vm_setup_packages)
