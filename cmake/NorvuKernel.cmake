# The freestanding kernel: compiler flags, the generated version header, and the images.

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE NORVU_CC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)

set(NORVU_KERNEL_CXXFLAGS
    -std=gnu++20 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-use-cxa-atexit -fno-asynchronous-unwind-tables -fno-unwind-tables
    -mno-red-zone -mgeneral-regs-only -mcmodel=kernel -fno-pic -fno-pie
    -fno-stack-protector -fcf-protection=none -fno-omit-frame-pointer
    -fno-strict-aliasing -fno-delete-null-pointer-checks -fno-common
    -nostdinc -isystem ${NORVU_CC_INCLUDE}
    -include norvu/compiler.h
    -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=
    -Wall -Wextra -Werror -Wno-unused-parameter)

set(NORVU_KERNEL_ASMFLAGS
    -D__ASSEMBLY__ -nostdinc -mcmodel=kernel -fno-pic -Wall -Werror)

set(NORVU_KERNEL_LDFLAGS
    -nostdlib -static -no-pie
    -Wl,--build-id=none -Wl,-z,max-page-size=0x1000 -Wl,-z,noexecstack
    -Wl,--fatal-warnings
    -Wl,-T,${CMAKE_SOURCE_DIR}/arch/x86/kernel/vmnorvu.lds)

# Version information baked into the image.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} --version
                OUTPUT_VARIABLE cc_version OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "\n.*" "" cc_version "${cc_version}")
execute_process(COMMAND ld --version
                OUTPUT_VARIABLE ld_version OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "\n.*" "" ld_version "${ld_version}")
cmake_host_system_information(RESULT build_host QUERY HOSTNAME)
if(DEFINED ENV{USER})
    set(build_user "$ENV{USER}")
else()
    set(build_user "root")
endif()
string(TIMESTAMP build_date "%a %b %d %H:%M:%S UTC %Y" UTC)
set(NORVU_RELEASE "${PROJECT_VERSION}-norvu")
configure_file(${CMAKE_SOURCE_DIR}/cmake/compile.h.in
               ${CMAKE_BINARY_DIR}/include/generated/compile.h @ONLY)

get_property(kernel_sources GLOBAL PROPERTY NORVU_KERNEL_SOURCES)

# Every kernel object, built once and linked into both images.
add_library(norvu_kernel OBJECT ${kernel_sources})
target_include_directories(norvu_kernel PRIVATE ${NORVU_INCLUDE_DIRS})
target_compile_options(norvu_kernel PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${NORVU_KERNEL_CXXFLAGS}>
    $<$<COMPILE_LANGUAGE:ASM>:${NORVU_KERNEL_ASMFLAGS}>)
target_compile_definitions(norvu_kernel PRIVATE NORVU_KERNEL)

# norvu_kernel_image(NAME [OBJECTS target...])
#
# The image carries its own symbol table (for reports that name functions), generated from the
# linked image by scripts/kallsyms.py: NAME.syms0 is linked without a table, NAME.syms1 with the
# table of NAME.syms0, and NAME with the table of NAME.syms1.  The table lies after all text and
# has the same size in the last two links, so nothing moves; a check after the last link
# confirms it.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(NORVU_KALLSYMS ${CMAKE_SOURCE_DIR}/scripts/kallsyms.py)

function(norvu_kernel_link name)
    add_executable(${name} ${ARGN})
    set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
        LINK_DEPENDS ${CMAKE_SOURCE_DIR}/arch/x86/kernel/vmnorvu.lds)
    target_compile_options(${name} PRIVATE ${NORVU_KERNEL_ASMFLAGS})
    target_link_options(${name} PRIVATE ${NORVU_KERNEL_LDFLAGS}
        -Wl,-Map,${CMAKE_BINARY_DIR}/${name}.map)
    # CMake adds host libraries to executables: a kernel links nothing but its own objects.
    set_property(TARGET ${name} PROPERTY LINK_LIBRARIES "")
endfunction()

function(norvu_kernel_image name)
    cmake_parse_arguments(ARG "" "" "OBJECTS" ${ARGN})
    set(objs $<TARGET_OBJECTS:norvu_kernel>)
    foreach(t IN LISTS ARG_OBJECTS)
        list(APPEND objs $<TARGET_OBJECTS:${t}>)
    endforeach()
    set(prev ${name}.syms0)
    norvu_kernel_link(${prev} ${objs})
    foreach(pass 1 2)
        set(table ${CMAKE_BINARY_DIR}/${name}.kallsyms${pass}.S)
        add_custom_command(OUTPUT ${table}
            COMMAND ${Python3_EXECUTABLE} ${NORVU_KALLSYMS} $<TARGET_FILE:${prev}> ${table}
            DEPENDS ${prev} ${NORVU_KALLSYMS}
            COMMENT "Generating the symbol table of ${name} (pass ${pass})")
        if(pass EQUAL 1)
            set(prev ${name}.syms1)
        else()
            set(prev ${name})
        endif()
        norvu_kernel_link(${prev} ${objs} ${table})
    endforeach()
    add_custom_command(TARGET ${name} POST_BUILD
        COMMAND ${Python3_EXECUTABLE} ${NORVU_KALLSYMS} --check $<TARGET_FILE:${name}>
                ${CMAKE_BINARY_DIR}/${name}.kallsyms2.S)
endfunction()

# norvu_kernel_objects(NAME sources...): extra freestanding objects (in-kernel tests).
function(norvu_kernel_objects name)
    add_library(${name} OBJECT ${ARGN})
    target_include_directories(${name} PRIVATE ${NORVU_INCLUDE_DIRS})
    target_compile_options(${name} PRIVATE ${NORVU_KERNEL_CXXFLAGS})
    target_compile_definitions(${name} PRIVATE NORVU_KERNEL)
endfunction()

norvu_kernel_image(vmnorvu)
