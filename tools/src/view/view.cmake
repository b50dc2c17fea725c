# The live view (vm3d view): its server core, acquisition and embedded page
# form a static library, so that tests drive it without the tool around it.
find_package(Boost 1.74 REQUIRED)  # Beast and Asio are header-only
find_package(nlohmann_json 3 REQUIRED)
find_package(Threads REQUIRED)

set(view_dir ${CMAKE_CURRENT_SOURCE_DIR}/src/view)
set(page_files ${view_dir}/page/index.html ${view_dir}/page/view.css ${view_dir}/page/view.js)
string(REPLACE ";" "|" page_arg "${page_files}")
set(page_cpp ${CMAKE_CURRENT_BINARY_DIR}/view_page.cpp)
add_custom_command(
    OUTPUT ${page_cpp}
    COMMAND ${CMAKE_COMMAND} -DOUT=${page_cpp} "-DFILES=${page_arg}" -P ${view_dir}/embed.cmake
    DEPENDS ${page_files} ${view_dir}/embed.cmake
    COMMENT "Embedding the view's page"
    VERBATIM)

add_library(vm3d_view STATIC
    ${view_dir}/acquisition.cpp
    ${view_dir}/cmd_view.cpp
    ${view_dir}/save.cpp
    ${view_dir}/security.cpp
    ${view_dir}/server.cpp
    ${view_dir}/view_app.cpp
    ${page_cpp})
target_include_directories(vm3d_view PUBLIC ${view_dir})
target_link_libraries(vm3d_view PUBLIC vm3d_camera Boost::headers nlohmann_json::nlohmann_json Threads::Threads)
vm_warnings(vm3d_view)
# Asio orders handler memory with std::atomic_thread_fence, which GCC warns
# TSan cannot model; the queues behind it also lock, which TSan does see.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(vm3d_view PUBLIC -Wno-tsan)
endif()
