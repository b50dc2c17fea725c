# vm_python_dist_info(FOLDER folder COMPONENT component)
# The installed package's metadata, vm3dkit-<version>.dist-info, written into
# the build tree and installed beside the package into the install-time
# folder FOLDER (it may name install-time variables), so that
# importlib.metadata and pip know the package. There is no RECORD: the files
# belong to the installation (dpkg or cmake --install), which pip must not
# remove.
function(vm_python_dist_info)
    cmake_parse_arguments(A "" "FOLDER;COMPONENT" "" ${ARGN})
    set(py ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR})
    math(EXPR next "${Python3_VERSION_MINOR} + 1")
    set(dir ${PROJECT_BINARY_DIR}/python-metadata/vm3dkit-${PROJECT_VERSION}.dist-info)
    file(REMOVE_RECURSE ${PROJECT_BINARY_DIR}/python-metadata)
    file(WRITE ${dir}/METADATA
"Metadata-Version: 2.1
Name: vm3dkit
Version: ${PROJECT_VERSION}
Summary: RX7x 3D camera kit: cameras, frames, the peak finder and Zerlin decoding with numpy arrays
License: MIT
Requires-Python: >=${py},<${Python3_VERSION_MAJOR}.${next}
Requires-Dist: numpy
")
    file(WRITE ${dir}/top_level.txt "vm3dkit\n")
    install(DIRECTORY ${dir} DESTINATION ${A_FOLDER} COMPONENT ${A_COMPONENT})
endfunction()
