# Build helpers shared by every folder of the kit.

include(buildflags)

set(VM_WARNING_FLAGS -Wall -Wextra -Werror)

# Warnings are errors in our own code.
function(vm_warnings target)
    target_compile_options(${target} PRIVATE ${VM_WARNING_FLAGS})
endfunction()

# vm_shared_library(target
#     OUTPUT_NAME name            file name without lib/.so
#     EXPORT_DEFINE MACRO         defined while building, switches the export macro on
#     VERSION_SCRIPT file         linker version script ending in "local: *;"
#     SOURCES ... [LIBS ...] [ALLOW_UNDEFINED])
# Hidden visibility by default: only what the export macro marks and the
# version script lists leaves the library.
function(vm_shared_library target)
    cmake_parse_arguments(A "ALLOW_UNDEFINED" "OUTPUT_NAME;EXPORT_DEFINE;VERSION_SCRIPT"
                          "SOURCES;LIBS" ${ARGN})
    add_library(${target} SHARED ${A_SOURCES})
    if(A_OUTPUT_NAME)
        set_target_properties(${target} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
    endif()
    set_target_properties(${target} PROPERTIES
        C_VISIBILITY_PRESET hidden
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON
        LINK_DEPENDS ${A_VERSION_SCRIPT})
    target_include_directories(${target} PUBLIC
        $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
        $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/vm3dkit>)
    if(A_EXPORT_DEFINE)
        target_compile_definitions(${target} PRIVATE ${A_EXPORT_DEFINE})
    endif()
    target_link_options(${target} PRIVATE "LINKER:--version-script=${A_VERSION_SCRIPT}")
    # clang links sanitizer runtimes into executables only, so its shared
    # libraries legitimately leave those symbols undefined.
    if(NOT A_ALLOW_UNDEFINED AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_link_options(${target} PRIVATE "LINKER:--no-undefined")
    endif()
    if(A_LIBS)
        target_link_libraries(${target} PRIVATE ${A_LIBS})
    endif()
    vm_warnings(${target})
endfunction()

# vm_label_programs(program LABELS ...): the program runs tests of these
# labels, so the target tests_<label> builds it; "scripts/test PRESET -L
# LABEL" then builds only what that label's tests need.
function(vm_label_programs program)
    cmake_parse_arguments(A "" "" "LABELS" ${ARGN})
    foreach(label IN LISTS A_LABELS)
        if(NOT TARGET tests_${label})
            add_custom_target(tests_${label})
        endif()
        add_dependencies(tests_${label} ${program})
    endforeach()
endfunction()

# Unoptimised test sources go without fortified functions, which need
# optimisation (glibc warns otherwise).
set(VM_TEST_SOURCE_FLAGS -O0 -U_FORTIFY_SOURCE)

# vm_test_sources(target): how a test program's own sources are compiled.
# They start from one precompiled GoogleTest header, made once per build
# (parsing it cost a sixth of every test source), and are not optimised: they
# exercise libraries built with the build type's optimisation, and build in
# about half the time. Library sources that a test program compiles itself
# keep the build type's flags. The target must compile with the same macros
# as plain tests (a -pthread from another package defines one).
function(vm_test_sources target)
    if(NOT TARGET vm_gtest_pch)
        set(source ${PROJECT_BINARY_DIR}/vm_gtest_pch.cpp)
        if(NOT EXISTS ${source})
            file(WRITE ${source} "// The precompiled GoogleTest header's own source.\n")
        endif()
        add_library(vm_gtest_pch STATIC ${source})
        target_link_libraries(vm_gtest_pch PRIVATE GTest::gtest)
        target_compile_options(vm_gtest_pch PRIVATE ${VM_TEST_SOURCE_FLAGS})
        target_precompile_headers(vm_gtest_pch PRIVATE $<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h$<ANGLE-R>>)
        vm_warnings(vm_gtest_pch)
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(folder ${target} SOURCE_DIR)
    foreach(source IN LISTS sources)
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${folder} OUTPUT_VARIABLE path)
        string(FIND "${path}" "${PROJECT_SOURCE_DIR}/tests/" at)
        if(source MATCHES "\\.c$" OR NOT at EQUAL 0)
            # C has no GoogleTest, and library sources keep their own flags.
            set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES
                SKIP_PRECOMPILE_HEADERS ON)
        else()
            set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES
                COMPILE_OPTIONS "${VM_TEST_SOURCE_FLAGS}")
        endif()
    endforeach()
    target_precompile_headers(${target} REUSE_FROM vm_gtest_pch)
endfunction()

# vm_test(name SOURCES ... [LIBS ...] [LABELS ...] [ENVIRONMENT ...])
# One GoogleTest executable registered as one CTest test.
function(vm_test name)
    cmake_parse_arguments(A "" "" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include)
    vm_warnings(${name})
    vm_test_sources(${name})
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
    vm_label_programs(${name} LABELS ${A_LABELS})
    if(A_ENVIRONMENT)
        set_tests_properties(${name} PROPERTIES ENVIRONMENT "${A_ENVIRONMENT}")
    endif()
endfunction()

# vm_export_check(target EXPECTED file... LABELS ...): the library's dynamic
# symbol table (demangled, defined symbols only) must equal the names listed
# in the files together.
function(vm_export_check target)
    cmake_parse_arguments(A "" "" "EXPECTED;LABELS" ${ARGN})
    string(REPLACE ";" "|" expected "${A_EXPECTED}")
    add_test(NAME exports_${target}
             COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:${target}> "-DEXPECTED=${expected}"
                     -P ${PROJECT_SOURCE_DIR}/cmake/check_exports.cmake)
    set_tests_properties(exports_${target} PROPERTIES LABELS "${A_LABELS};exports")
endfunction()

# vm_benchmark(name SOURCES ... [LIBS ...])
function(vm_benchmark name)
    cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include)
    vm_warnings(${name})
endfunction()

# vm_fuzzer(name SOURCES ... [LIBS ...] [CORPUS dir])
# With VM_FUZZ (clang) a libFuzzer binary <name>; in every build a replay
# test <name>_replay that runs the corpus through the same entry point, so
# the fuzz cases keep guarding without a fuzzing engine.
function(vm_fuzzer name)
    cmake_parse_arguments(A "" "CORPUS" "SOURCES;LIBS" ${ARGN})
    if(VM_FUZZ)
        add_executable(${name} ${A_SOURCES})
        target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
        target_link_options(${name} PRIVATE -fsanitize=fuzzer)
        target_link_libraries(${name} PRIVATE ${A_LIBS})
        target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include)
        vm_warnings(${name})
    endif()
    if(VM_BUILD_TESTS)
        add_executable(${name}_replay ${A_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
        target_link_libraries(${name}_replay PRIVATE ${A_LIBS})
        target_include_directories(${name}_replay PRIVATE ${PROJECT_SOURCE_DIR}/include)
        vm_warnings(${name}_replay)
        add_test(NAME ${name}_replay COMMAND ${name}_replay ${A_CORPUS})
        set_tests_properties(${name}_replay PROPERTIES LABELS "fuzz-replay")
    endif()
endfunction()
