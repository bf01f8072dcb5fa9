# norvu_sources(file... [HOST file...])
#
# Adds kernel sources (relative to the calling directory) to the image.  Files after HOST are
# built into the image and also into the host library that unit tests, fuzzers and benchmarks
# link: such code must only call services that the kernel headers declare.
function(norvu_sources)
    cmake_parse_arguments(ARG "" "" "HOST" ${ARGN})
    set(kernel_files)
    set(host_files)
    foreach(f IN LISTS ARG_UNPARSED_ARGUMENTS)
        list(APPEND kernel_files "${CMAKE_CURRENT_SOURCE_DIR}/${f}")
    endforeach()
    foreach(f IN LISTS ARG_HOST)
        list(APPEND kernel_files "${CMAKE_CURRENT_SOURCE_DIR}/${f}")
        list(APPEND host_files "${CMAKE_CURRENT_SOURCE_DIR}/${f}")
    endforeach()
    set_property(GLOBAL APPEND PROPERTY NORVU_KERNEL_SOURCES ${kernel_files})
    set_property(GLOBAL APPEND PROPERTY NORVU_HOST_SOURCES ${host_files})
endfunction()

set(NORVU_INCLUDE_DIRS
    "${CMAKE_SOURCE_DIR}/include"
    "${CMAKE_SOURCE_DIR}/arch/x86/include"
    "${CMAKE_BINARY_DIR}/include")
