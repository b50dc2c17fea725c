# The API reference, packaged as vm3dkit-doc: Doxygen over every header of
# include/ (warnings are errors, so an undocumented function or parameter
# fails the build) and pydoc over the Python package, when the build has it.
# Architecture-independent, so only the native build makes it; the Python
# pages name the files where the package installs them.
find_program(VM_DOXYGEN doxygen)
if(NOT VM_DOXYGEN)
    message(STATUS "doxygen not found (scripts/setup installs it): no API reference")
    return()
endif()
execute_process(COMMAND dpkg --print-architecture
                OUTPUT_VARIABLE _vm_native_arch OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT VM_DEB_ARCH STREQUAL _vm_native_arch)
    return()
endif()

set(VM_DOC_OUTPUT ${PROJECT_BINARY_DIR}/doc)
file(GLOB _vm_doc_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/*.h)
set(VM_DOC_INPUT "${PROJECT_SOURCE_DIR}/doc/mainpage.md")
foreach(header IN LISTS _vm_doc_headers)
    string(APPEND VM_DOC_INPUT " \\\n    ${header}")
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/doc/Doxyfile.in ${VM_DOC_OUTPUT}/Doxyfile @ONLY)

string(REPLACE ";" "|" _vm_doc_list "${_vm_doc_headers}")
set(_vm_doc_steps
    COMMAND ${CMAKE_COMMAND} -DHEADERS=${_vm_doc_list} -P ${PROJECT_SOURCE_DIR}/doc/check_headers.cmake
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${VM_DOC_OUTPUT}/html
    COMMAND ${VM_DOXYGEN} ${VM_DOC_OUTPUT}/Doxyfile)
set(_vm_doc_depends ${_vm_doc_headers} ${PROJECT_SOURCE_DIR}/doc/mainpage.md
                    ${PROJECT_SOURCE_DIR}/doc/Doxyfile.in ${PROJECT_SOURCE_DIR}/doc/check_headers.cmake)
if(TARGET _vm3dkit)
    file(GLOB _vm_doc_python CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/python/vm3dkit/*.py)
    list(APPEND _vm_doc_steps
        COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${PROJECT_BINARY_DIR}/python
                ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/doc/python_reference.py
                ${VM_DOC_OUTPUT}/html/python /usr/lib/python3/dist-packages/vm3dkit)
    list(APPEND _vm_doc_depends _vm3dkit ${_vm_doc_python} ${PROJECT_SOURCE_DIR}/doc/python_reference.py)
endif()
add_custom_command(OUTPUT ${VM_DOC_OUTPUT}/html/index.html
    ${_vm_doc_steps}
    DEPENDS ${_vm_doc_depends}
    WORKING_DIRECTORY ${VM_DOC_OUTPUT}
    COMMENT "API reference (Doxygen, pydoc)"
    VERBATIM)
add_custom_target(apidoc ALL DEPENDS ${VM_DOC_OUTPUT}/html/index.html)
install(DIRECTORY ${VM_DOC_OUTPUT}/html DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/vm3dkit-doc
        COMPONENT doc)
