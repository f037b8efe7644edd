# Installs the two libraries with their headers, a CMake package config
# (find_package(Tessaryn)) and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS tessaryn tessaryn_platform tessaryn_warnings EXPORT TessarynTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
foreach(dir platform tessaryn)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${dir}
    FILES_MATCHING PATTERN "*.h")
endforeach()
# The framework's resources (sounds, property lists, firmware images), found at run time by
# platform/resources.h.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/ DESTINATION ${CMAKE_INSTALL_DATADIR}/tessaryn/resources
  PATTERN "README.md" EXCLUDE)
install(EXPORT TessarynTargets NAMESPACE Tessaryn:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Tessaryn)

file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/TessarynConfig.cmake.in [=[
@PACKAGE_INIT@
include(CMakeFindDependencyMacro)
find_dependency(Threads)
find_dependency(nlohmann_json)
find_dependency(OpenSSL 3 COMPONENTS Crypto)
find_dependency(PkgConfig)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
find_dependency(CURL)
include("${CMAKE_CURRENT_LIST_DIR}/TessarynTargets.cmake")
]=])
configure_package_config_file(${CMAKE_CURRENT_BINARY_DIR}/TessarynConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/TessarynConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Tessaryn)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/TessarynConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/TessarynConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/TessarynConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Tessaryn)

file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/tessaryn.pc "prefix=${CMAKE_INSTALL_PREFIX}
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}
includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}

Name: tessaryn
Description: SDK for the Vintra smart protective case
Version: ${PROJECT_VERSION}
Libs: -L\${libdir} -ltessaryn -ltessaryn_platform -lpthread -lcurl -lcrypto -lplist-2.0
Cflags: -I\${includedir} -DASIO_STANDALONE -std=c++20
")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tessaryn.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
