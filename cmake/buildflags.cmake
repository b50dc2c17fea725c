# Debian's compiler and linker flags (dpkg-buildflags), so that every
# optimised build is made the way a Debian package build makes it:
# - hardening: -fstack-protector-strong, -D_FORTIFY_SOURCE=2, -Wformat
#   -Werror=format-security, -Wl,-z,relro -Wl,-z,now (Debian's gcc builds
#   position-independent executables by default);
# - file names relative to the source folder (-ffile-prefix-map), and the
#   build folder, wherever it lies, recorded as ./obj-<triplet>, so the
#   binaries are the same whichever folders they were built in.
# Optimisation and debug information stay with the build type. Debug builds
# (the sanitizer and fuzz presets) keep their own flags: fortified functions
# need optimisation, and the sanitizers replace what hardening adds.
find_program(VM_DPKG_BUILDFLAGS dpkg-buildflags)
set(_vm_optimised_types RelWithDebInfo Release MinSizeRel)
if(VM_DPKG_BUILDFLAGS AND CMAKE_BUILD_TYPE IN_LIST _vm_optimised_types)
    set(_vm_deb_flags_default ON)
else()
    set(_vm_deb_flags_default OFF)
endif()
option(VM_DEB_BUILDFLAGS "Compile and link with Debian's flags (dpkg-buildflags)" ${_vm_deb_flags_default})

# Debian's name of the target architecture, also the packages' architecture.
if(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "i386-linux-gnu")
    set(VM_DEB_ARCH i386)
elseif(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "x86_64-linux-gnu")
    set(VM_DEB_ARCH amd64)
else()
    execute_process(COMMAND dpkg --print-architecture
                    OUTPUT_VARIABLE VM_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

if(NOT VM_DEB_BUILDFLAGS)
    return()
endif()
if(NOT VM_DPKG_BUILDFLAGS)
    message(FATAL_ERROR "VM_DEB_BUILDFLAGS needs dpkg-buildflags (scripts/setup installs dpkg-dev)")
endif()

# hardening=+all adds immediate binding, which Debian 12 leaves out by
# default; the environment's own options apply after it. The host
# architecture is the build's, so the 32-bit build gets i386's flags. Run in
# the source folder: that is the folder the file-name map makes ".".
set(_vm_deb_options "hardening=+all")
if(DEFINED ENV{DEB_BUILD_MAINT_OPTIONS})
    string(APPEND _vm_deb_options " $ENV{DEB_BUILD_MAINT_OPTIONS}")
endif()
foreach(_vm_kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${_vm_deb_options}"
                DEB_HOST_ARCH=${VM_DEB_ARCH} ${VM_DPKG_BUILDFLAGS} --get ${_vm_kind}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        OUTPUT_VARIABLE _vm_flags OUTPUT_STRIP_TRAILING_WHITESPACE
        ERROR_QUIET RESULT_VARIABLE _vm_rc)
    if(NOT _vm_rc EQUAL 0)
        message(FATAL_ERROR "dpkg-buildflags --get ${_vm_kind} failed")
    endif()
    separate_arguments(_vm_flags UNIX_COMMAND "${_vm_flags}")
    list(FILTER _vm_flags EXCLUDE REGEX "^-(g|O.*)$")
    set(_vm_deb_${_vm_kind} ${_vm_flags})
endforeach()
# Matched last, so it wins over the source folder's map for a build folder
# inside the source tree.
set(_vm_build_map "-ffile-prefix-map=${PROJECT_BINARY_DIR}=./obj-${CMAKE_LIBRARY_ARCHITECTURE}")
add_compile_options(${_vm_deb_CPPFLAGS})
foreach(_vm_lang C CXX)
    foreach(_vm_flag IN LISTS _vm_deb_${_vm_lang}FLAGS)
        add_compile_options("$<$<COMPILE_LANGUAGE:${_vm_lang}>:${_vm_flag}>")
    endforeach()
endforeach()
add_compile_options(${_vm_build_map})
add_link_options(${_vm_deb_LDFLAGS})
string(REPLACE ";" " " _vm_shown "${_vm_deb_CPPFLAGS};${_vm_deb_CXXFLAGS};${_vm_deb_LDFLAGS}")
message(STATUS "Debian build flags (${VM_DEB_ARCH}): ${_vm_shown}")

# Build run paths relative to the binaries: an absolute one would carry the
# build folder into every binary.
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
