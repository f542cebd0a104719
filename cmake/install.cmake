# `cmake --install`: the library's headers and static libraries, our commands, and a package
# config, so that another project writes
#
#   find_package(ruzodoz REQUIRED)
#   target_link_libraries(app PRIVATE ruzodoz::ruzodoz)
#
# Headers keep their in-tree paths ("ruzodoz/engine.h", "core/error.h") under
# include/ruzodoz/. A library made with ruzo_library() joins by itself; a command made with
# ruzo_program() is installed into bin/.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

get_property(_ruzo_libs GLOBAL PROPERTY RUZO_INSTALLED_LIBS)
get_property(_ruzo_programs GLOBAL PROPERTY RUZO_PROGRAMS)
set(_ruzo_incdir ${CMAKE_INSTALL_INCLUDEDIR}/ruzodoz)

# Headers of each installed library's directory, less those of tests and test-only libraries.
set(_ruzo_dirs)
foreach(_lib ${_ruzo_libs})
  get_target_property(_dir ${_lib} SOURCE_DIR)
  list(APPEND _ruzo_dirs ${_dir})
  target_include_directories(${_lib} INTERFACE $<INSTALL_INTERFACE:${_ruzo_incdir}>)
endforeach()
list(REMOVE_DUPLICATES _ruzo_dirs)
foreach(_dir ${_ruzo_dirs})
  file(GLOB _hdrs ${_dir}/*.h)
  list(FILTER _hdrs EXCLUDE REGEX "(_test|_testutil|_testaccess|/test_[^/]*|internal|/memory_pipe)\\.h$")
  file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${_dir})
  install(FILES ${_hdrs} DESTINATION ${_ruzo_incdir}/${_rel})
endforeach()

# The protocol classes generated into the build tree.
get_target_property(_proto_srcs ruzo_proto SOURCES)
list(FILTER _proto_srcs INCLUDE REGEX "\\.pb\\.h$")
install(FILES ${_proto_srcs} DESTINATION ${_ruzo_incdir}/proto)

add_library(ruzodoz INTERFACE)
target_link_libraries(ruzodoz INTERFACE ${_ruzo_libs})
install(TARGETS ruzodoz ${_ruzo_libs} EXPORT ruzodozTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS ${_ruzo_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# `cmake --install --strip` strips the programs by itself, not the static libraries, whose debug
# information is most of their size; ours lose it too.
set(_ruzo_archives)
foreach(_lib ${_ruzo_libs})
  list(APPEND _ruzo_archives "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:${_lib}>")
endforeach()
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(_archive ${_ruzo_archives})
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug \"\${_archive}\" RESULT_VARIABLE _rc)
      if(NOT _rc EQUAL 0)
        message(FATAL_ERROR \"cannot strip \${_archive}\")
      endif()
    endforeach()
  endif()")
# What an install takes, for a tree where only some programs were built:
#   ninja -C build/release installables && cmake --install build/release --prefix /opt/ruzodoz
add_custom_target(installables)
add_dependencies(installables ${_ruzo_libs} ${_ruzo_programs})
install(FILES ${PROJECT_SOURCE_DIR}/config/development.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/ruzodoz)

set(_ruzo_cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/ruzodoz)
install(EXPORT ruzodozTargets NAMESPACE ruzodoz:: DESTINATION ${_ruzo_cmakedir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ruzodozConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/ruzodozConfig.cmake
                              INSTALL_DESTINATION ${_ruzo_cmakedir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ruzodozConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ruzodozConfig.cmake
              ${PROJECT_BINARY_DIR}/ruzodozConfigVersion.cmake
        DESTINATION ${_ruzo_cmakedir})
