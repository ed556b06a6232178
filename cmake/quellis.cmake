# One library target per source folder; unit tests sit beside the code as <name>_test.cpp and
# fuzz targets as <name>_fuzz.cpp.
# Warnings are errors in the presets and in CI (QUELLIS_WERROR=ON); a packager's plain build of any build
# type only reports them, since another compiler version or optimisation level may warn falsely.
option(QUELLIS_WERROR "Treat warnings as errors" OFF)
set(QUELLIS_WARNINGS -Wall -Wextra)
# GCC 12 at -O3 reports overlapping copies inside std::string concatenation that cannot happen (a known
# false positive of its -Wrestrict); the warning finds nothing else in this code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND QUELLIS_WARNINGS -Wno-restrict)
endif()
if(QUELLIS_WERROR)
  list(APPEND QUELLIS_WARNINGS -Werror)
endif()

# The layers a module can sit in, from the bottom. A module may depend only on modules of its own layer
# or below; a handler folder may not depend on another handler folder (the frame and the services are
# what handlers share).
set(QUELLIS_LAYERS leaf core service frame handler program)

# quellis_module(<name> LAYER <layer> [DEPS <targets...>] [TEST_DEPS <targets...>] [SHARED]
#                [EXTENDS <handler folder>])
# EXTENDS names the one handler folder whose resource group a handler folder continues (its public
# header is then the way in, as for a layer below); no other handler folder may be a dependency.
# Builds quellis_<name> from every .cpp in the current folder that is not a test, a fuzz target
# or a main.cpp, one test executable <name>_test from the *_test.cpp files (registered with CTest),
# and, with QUELLIS_FUZZ, one fuzzer per *_fuzz.cpp.
function(quellis_module name)
  cmake_parse_arguments(M "SHARED" "LAYER;EXTENDS" "DEPS;TEST_DEPS;TEST_LABELS" ${ARGN})
  list(FIND QUELLIS_LAYERS "${M_LAYER}" layerIndex)
  if(layerIndex LESS 0)
    message(FATAL_ERROR "quellis_module(${name}): LAYER must be one of: ${QUELLIS_LAYERS}")
  endif()
  set_property(GLOBAL APPEND PROPERTY QUELLIS_MODULES quellis_${name})
  set_property(GLOBAL PROPERTY QUELLIS_LAYER_quellis_${name} ${layerIndex})
  set_property(GLOBAL PROPERTY QUELLIS_DEPS_quellis_${name} "${M_DEPS}")
  set_property(GLOBAL PROPERTY QUELLIS_EXTENDS_quellis_${name} "${M_EXTENDS}")
  if(M_EXTENDS)
    list(APPEND M_DEPS quellis_${M_EXTENDS})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  file(GLOB fuzzers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp")
  list(FILTER srcs EXCLUDE REGEX "(_test|_fuzz|/main)\\.cpp$")
  set(target quellis_${name})
  if(M_SHARED)
    add_library(${target} SHARED ${srcs})
  elseif(srcs)
    add_library(${target} STATIC ${srcs})
  else()
    add_library(${target} INTERFACE)
  endif()
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  else()
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(${target} PRIVATE ${QUELLIS_WARNINGS})
    target_link_libraries(${target} PUBLIC ${M_DEPS} Threads::Threads)
  endif()
  if(tests AND NOT QUELLIS_FUZZ)
    add_executable(${name}_test ${tests})
    target_compile_options(${name}_test PRIVATE ${QUELLIS_WARNINGS} ${QUELLIS_TEST_CODE_OPTIONS})
    target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${name}_test PRIVATE ${target} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    add_test(NAME ${name}_test COMMAND ${name}_test --gtest_color=no)
    set_tests_properties(${name}_test PROPERTIES TIMEOUT 600
      ENVIRONMENT "QUELLIS_SOURCE_DIR=${PROJECT_SOURCE_DIR};QUELLIS_BUILD_DIR=${PROJECT_BINARY_DIR}")
    if(M_TEST_LABELS)
      set_tests_properties(${name}_test PROPERTIES LABELS "${M_TEST_LABELS}")
    endif()
  endif()
  if(QUELLIS_FUZZ)
    foreach(f ${fuzzers})
      get_filename_component(fname ${f} NAME_WE)
      add_executable(${fname} ${f})
      target_compile_options(${fname} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_options(${fname} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_libraries(${fname} PRIVATE ${target})
    endforeach()
  endif()
endfunction()

# Test code: no optimisation and line tables only in the release build. Half of a build's compile time
# went into test files, mostly generating code for the test framework's and the JSON library's
# templates (a test file took 7.7 s at -O1, 14 % less at -O0; the tests wait on their peers, not on
# their own code); the code under test keeps the build type's flags.
set(QUELLIS_TEST_CODE_OPTIONS $<$<CONFIG:RelWithDebInfo>:-O0> $<$<CONFIG:RelWithDebInfo>:-g1>)

# Called once every module is known: refuses a dependency on a higher layer, and one handler folder
# depending on another.
function(quellis_check_layers)
  get_property(modules GLOBAL PROPERTY QUELLIS_MODULES)
  set(problems "")
  foreach(m ${modules})
    get_property(ml GLOBAL PROPERTY QUELLIS_LAYER_${m})
    get_property(deps GLOBAL PROPERTY QUELLIS_DEPS_${m})
    get_property(extends GLOBAL PROPERTY QUELLIS_EXTENDS_${m})
    list(GET QUELLIS_LAYERS ${ml} mname)
    foreach(d ${deps})
      get_property(dl GLOBAL PROPERTY QUELLIS_LAYER_${d})
      if("${dl}" STREQUAL "")
        continue()
      endif()
      list(GET QUELLIS_LAYERS ${dl} dname)
      if(dl GREATER ml)
        string(APPEND problems "\n  ${m} (${mname}) depends on ${d} (${dname}), a higher layer")
      elseif(dl EQUAL ml AND mname STREQUAL "handler" AND NOT d STREQUAL "quellis_${extends}")
        string(APPEND problems "\n  ${m} (handler) depends on ${d}, another handler folder")
      endif()
    endforeach()
  endforeach()
  if(problems)
    message(FATAL_ERROR "quellis: module layering broken:${problems}")
  endif()
endfunction()
