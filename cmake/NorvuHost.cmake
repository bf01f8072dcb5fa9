# Kernel code built for the host (unit tests, fuzzers, benchmarks).
#
# Kernel sources are compiled with NORVU_HOST_KERNEL and without the host's headers; the names
# they share with the C library (memcpy, snprintf, sort ...) are renamed with a "norvu_" prefix
# by <norvu/host_names.h>, so that a host binary holds both and a test says which one it calls.
# Test sources are compiled with NORVU_HOST_TEST: they see the host's headers, and the kernel
# headers declare the renamed functions under their prefixed names.

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE NORVU_CC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-resource-dir
                    OUTPUT_VARIABLE clang_resource OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(NORVU_CC_INCLUDE "${clang_resource}/include")
endif()

set(NORVU_HOST_COMMON_FLAGS -std=gnu++20 -g -fno-omit-frame-pointer -fno-strict-aliasing
    -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=
    -Wall -Wextra -Werror -Wno-unused-parameter)

if(NORVU_CONFIG STREQUAL "host")
    set(NORVU_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(NORVU_CONFIG STREQUAL "tsan")
    # Fences the sanitizer cannot model are the kernel's business, not a build error.
    set(NORVU_SANITIZE -fsanitize=thread -Wno-tsan)
elseif(NORVU_CONFIG STREQUAL "fuzz")
    set(NORVU_SANITIZE -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all)
else()
    set(NORVU_SANITIZE)
endif()

set(NORVU_HOST_KERNEL_FLAGS ${NORVU_HOST_COMMON_FLAGS} -ffreestanding -fno-exceptions -fno-rtti
    -nostdinc -isystem ${NORVU_CC_INCLUDE} -include norvu/compiler.h)

get_property(host_sources GLOBAL PROPERTY NORVU_HOST_SOURCES)

# The kernel's host-capable code as one library.
add_library(norvu_host_kernel STATIC ${host_sources})
target_include_directories(norvu_host_kernel PRIVATE ${NORVU_INCLUDE_DIRS})
target_compile_options(norvu_host_kernel PRIVATE ${NORVU_HOST_KERNEL_FLAGS} ${NORVU_SANITIZE})
target_compile_definitions(norvu_host_kernel PRIVATE NORVU_HOST NORVU_HOST_KERNEL)

# The host support layer: the neighbouring services kernel code calls, in the kernel's names.
file(GLOB support_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/host/support/*.cpp)
add_library(norvu_host_support STATIC ${support_sources})
target_include_directories(norvu_host_support PRIVATE ${NORVU_INCLUDE_DIRS}
    ${CMAKE_SOURCE_DIR}/tests/host/support)
target_compile_options(norvu_host_support PRIVATE ${NORVU_HOST_COMMON_FLAGS} ${NORVU_SANITIZE})
target_compile_definitions(norvu_host_support PRIVATE NORVU_HOST NORVU_HOST_TEST)

# norvu_host: what a test, fuzzer or benchmark links.  The kernel code and the support layer
# call each other, so they are linked as one group.
find_package(Threads REQUIRED)
add_library(norvu_host INTERFACE)
target_include_directories(norvu_host INTERFACE ${NORVU_INCLUDE_DIRS}
    ${CMAKE_SOURCE_DIR}/tests/host/support)
target_compile_options(norvu_host INTERFACE ${NORVU_HOST_COMMON_FLAGS} ${NORVU_SANITIZE})
target_compile_definitions(norvu_host INTERFACE NORVU_HOST NORVU_HOST_TEST)
target_link_options(norvu_host INTERFACE ${NORVU_SANITIZE})
target_link_libraries(norvu_host INTERFACE
    "$<LINK_GROUP:RESCAN,norvu_host_kernel,norvu_host_support>" Threads::Threads)
