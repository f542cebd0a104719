# Helpers shared by every directory's CMakeLists.txt.

# ruzo_subdirs(dir...): add each directory that has a CMakeLists.txt.
macro(ruzo_subdirs)
  foreach(_d ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_d}/CMakeLists.txt)
      add_subdirectory(${_d})
    endif()
  endforeach()
endmacro()

# ruzo_library(name SOURCES ... DEPS ... [NOINSTALL]): a static library of our own code, included
# from the repository root. `cmake --install` installs it as part of the library (the target
# ruzodoz::ruzodoz links them all) unless NOINSTALL says it is for tests and tools only.
function(ruzo_library name)
  cmake_parse_arguments(A "NOINSTALL" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
                             $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}>)
  target_compile_options(${name} PRIVATE ${RUZO_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  if(NOT A_NOINSTALL)
    set_property(GLOBAL APPEND PROPERTY RUZO_INSTALLED_LIBS ${name})
  endif()
endfunction()

# ruzo_program(name SOURCES ... DEPS ...): a command of ours, installed into bin/.
function(ruzo_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${name} PRIVATE ${RUZO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY RUZO_PROGRAMS ${name})
endfunction()

# ruzo_test(name SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s]): one GoogleTest executable, one
# CTest test. Label "tsan" puts it in the ThreadSanitizer run.
function(ruzo_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${name} PRIVATE ${RUZO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
  set_property(GLOBAL APPEND PROPERTY RUZO_ALL_TESTS ${name})
  if("tsan" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY RUZO_TSAN_TESTS ${name})
  endif()
endfunction()
