# Install rules and the zar21 CMake package: find_package(zar21 CONFIG) gives zar21::log,
# zar21::exchange and zar21::compiler with their include paths, C++23 and their dependencies.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZAR21_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zar21)

get_target_property(ZAR21_COMPILER_FOLDERS zar_compiler INTERFACE_LINK_LIBRARIES)
install(TARGETS zar_log zar_exchange zar_compiler ${ZAR21_COMPILER_FOLDERS}
  EXPORT zar21Targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# Public headers only: tests and their helpers stay in the source tree.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/zar
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.hpp"
  PATTERN "*_test_util.hpp" EXCLUDE
  PATTERN "sim" EXCLUDE)
if(TARGET zarc)
  install(TARGETS zarc RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT zar21Targets NAMESPACE zar21:: DESTINATION ${ZAR21_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zar21Config.cmake.in
  ${PROJECT_BINARY_DIR}/zar21Config.cmake
  INSTALL_DESTINATION ${ZAR21_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zar21ConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zar21Config.cmake ${PROJECT_BINARY_DIR}/zar21ConfigVersion.cmake
  DESTINATION ${ZAR21_CMAKE_DIR})
