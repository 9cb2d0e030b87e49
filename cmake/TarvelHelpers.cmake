# Shared build rules: warnings for our own code, module libraries and test binaries.

# Our own code builds warning-free; third-party headers are included as SYSTEM.
function(tarvel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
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
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 120)
endfunction()
