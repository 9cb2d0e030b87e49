# Shared build rules: compiler cache, warnings for our own code, module libraries and test binaries.

# Compile through ccache when it is installed and no launcher was chosen. Paths are hashed relative to
# the source folder and the working folder is left out, so every clone on the machine (and every build
# folder of one clone) shares the cached objects.
macro(tarvel_compiler_cache)
  find_program(TARVEL_CCACHE ccache)
  if(TARVEL_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
    set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
                                  ${TARVEL_CCACHE})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_C_COMPILER_LAUNCHER})
  endif()
endmacro()

# With TARVEL_MOLD, link through mold when it is installed; the sanitizer build's test binaries link
# several times faster than with the default linker.
function(tarvel_fast_linker)
  if(NOT TARVEL_MOLD)
    return()
  endif()
  find_program(TARVEL_MOLD_PATH mold)
  if(TARVEL_MOLD_PATH)
    add_link_options(-fuse-ld=mold)
  endif()
endfunction()

# Our own code builds warning-free; third-party headers are included as SYSTEM.
function(tarvel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
  if(TARVEL_UNITY)
    # A combined unit includes the sources, and g++ then flags a class that holds file-local types.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Every test program and every program only the tests run, built or not by default: the target
# `tarvel_test_programs` compiles them all (the optimised build does, so they keep compiling there).
function(tarvel_list_test_program target)
  if(NOT TARGET tarvel_test_programs)
    add_custom_target(tarvel_test_programs)
  endif()
  add_dependencies(tarvel_test_programs ${target})
endfunction()

# A program only the tests run (a crash child, a harness, the probe): warnings as for our own code, and
# left out of a build without the test programs.
function(tarvel_test_program target)
  tarvel_warnings(${target})
  tarvel_list_test_program(${target})
  if(NOT TARVEL_TEST_PROGRAMS)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
endfunction()

# tarvel_module(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library `tarvel_<name>` with the alias `tarvel::<name>` and the include root
# `<folder>/include` (headers live under include/tarvel/<name>/).
function(tarvel_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(tarvel_${name} STATIC ${M_SOURCES})
  add_library(tarvel::${name} ALIAS tarvel_${name})
  target_include_directories(tarvel_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(tarvel_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  tarvel_warnings(tarvel_${name})
endfunction()

# tarvel_test(<name> SOURCES ... [LIBS ...] [LABEL unit|loopback|gui|slow|web] [TIMEOUT seconds])
# One GoogleTest binary; every case becomes its own CTest entry with a label and a time-out.
function(tarvel_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  tarvel_warnings(${name})
  tarvel_list_test_program(${name})
  if(NOT TARVEL_TEST_PROGRAMS)
    # Still a target (others may name it), but built only when asked for and never listed.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    return()
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 120)
endfunction()
