# Installs the libraries (the two static ones, or the one shared library) with their headers, a
# CMake package config (find_package(Tessaryn)) and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The libraries behind the aliases: the shared ones in a shared build (cmake/host_libraries.cmake).
get_target_property(TESSARYN_INSTALLED_LIBRARY Tessaryn::tessaryn ALIASED_TARGET)
get_target_property(TESSARYN_INSTALLED_PLATFORM Tessaryn::platform ALIASED_TARGET)
install(TARGETS ${TESSARYN_INSTALLED_LIBRARY} ${TESSARYN_INSTALLED_PLATFORM} EXPORT TessarynTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# Only the public headers, as cmake/public-headers.txt lists them (the stand-in layer's among
# them, in tessaryn/platform/); every other header is the libraries' own and stays in the tree.
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/public-headers.txt TESSARYN_PUBLIC_HEADER_LINES)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/public-headers.txt)
foreach(line IN LISTS TESSARYN_PUBLIC_HEADER_LINES)
  string(REGEX REPLACE "#.*" "" header "${line}")
  string(STRIP "${header}" header)
  if(header STREQUAL "")
    continue()
  endif()
  if(header STREQUAL "tessaryn/version.h")
    set(source ${PROJECT_BINARY_DIR}/generated/tessaryn/version.h)
  else()
    set(source ${PROJECT_SOURCE_DIR}/${header})
  endif()
  if(NOT EXISTS ${source})
    message(FATAL_ERROR "cmake/public-headers.txt names ${header}, which does not exist")
  endif()
  get_filename_component(folder "${header}" DIRECTORY)
  install(FILES ${source} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${folder})
endforeach()
# The framework's resources (sounds, property lists, firmware images), found at run time by
# tessaryn/platform/resources.h.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/ DESTINATION ${CMAKE_INSTALL_DATADIR}/tessaryn/resources
  PATTERN "README.md" EXCLUDE)
# The API reference, once the docs target has made it (doxygen is optional, and the target is
# no part of `all`).
set(TESSARYN_REFERENCE_HTML ${PROJECT_BINARY_DIR}/docs/api)
install(DIRECTORY ${TESSARYN_REFERENCE_HTML}/ DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tessaryn/html
  OPTIONAL)
install(CODE "if(NOT EXISTS \"${TESSARYN_REFERENCE_HTML}/index.html\")
  message(STATUS \"API reference not installed: build the docs target first (needs doxygen)\")
endif()")
install(EXPORT TessarynTargets NAMESPACE Tessaryn:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Tessaryn)

# The package asks only for what the installed targets' link interface names. Shared
# libraries carry their own dependencies: a host needs Threads and nlohmann_json (the headers
# use it). Static libraries name SQLite, OpenSSL, libcurl, libplist, libmosquitto, libgps and
# GeographicLib among their link dependencies, so those are found again on the host's side.
if(BUILD_SHARED_LIBS)
  set(TESSARYN_CONFIG_PRIVATE_DEPENDENCIES "")
else()
  set(TESSARYN_CONFIG_PRIVATE_DEPENDENCIES [=[
find_dependency(SQLite3)
find_dependency(OpenSSL 3 COMPONENTS Crypto SSL)
find_dependency(PkgConfig)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
pkg_check_modules(GPS REQUIRED IMPORTED_TARGET libgps)
pkg_check_modules(GEOGRAPHICLIB REQUIRED IMPORTED_TARGET geographiclib)
find_dependency(CURL)
]=])
endif()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/TessarynConfig.cmake.in [=[
@PACKAGE_INIT@
include(CMakeFindDependencyMacro)
find_dependency(Threads)
find_dependency(nlohmann_json 3.10)
@TESSARYN_CONFIG_PRIVATE_DEPENDENCIES@
include("${CMAKE_CURRENT_LIST_DIR}/TessarynTargets.cmake")
check_required_components(Tessaryn)
]=])
configure_package_config_file(${CMAKE_CURRENT_BINARY_DIR}/TessarynConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/TessarynConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Tessaryn)
# A host asks for the minor version it was written against (find_package(Tessaryn 0.2)); the
# rules for the release's version are CMake's own, and TessarynConfigVersion.cmake, written at
# build time with the build's version (cmake/build_version.cmake), applies them and answers an
# EXACT request only at the release's own commit.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/TessarynConfigReleaseVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/TessarynConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/TessarynConfigVersion.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/TessarynConfigReleaseVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Tessaryn)

# pkg-config: the prefix is found from the file's own place, so the installed tree can move
# (or be installed with `cmake --install --prefix`). The installed headers need no definitions
# (asio stays inside the libraries). No -std flag: the host picks its own, from C++20 up.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(TESSARYN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH TESSARYN_PC_UP "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  set(TESSARYN_PC_PREFIX "\${pcfiledir}/${TESSARYN_PC_UP}")
endif()
# Static libraries need their dependencies on every link line. Shared ones carry them: the
# package has no static copy a host could link with --static, and a Requires.private module
# would still have to be installed for --cflags. The static list is also left in the build
# folder (tessaryn-static-requires.txt, not installed): a shared build's package check links
# the same build's static archives with it.
set(TESSARYN_PC_STATIC_MODULES "nlohmann_json >= 3.10, sqlite3, libcrypto >= 3, libssl >= 3, libcurl, libplist-2.0, libmosquitto, libgps, geographiclib")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/tessaryn-static-requires.txt "${TESSARYN_PC_STATIC_MODULES}\n")
# A shared build makes one library, which carries the platform's objects too.
if(BUILD_SHARED_LIBS)
  set(TESSARYN_PC_REQUIRES "Requires: nlohmann_json >= 3.10")
  set(TESSARYN_PC_LIBS "-ltessaryn")
else()
  set(TESSARYN_PC_REQUIRES "Requires: ${TESSARYN_PC_STATIC_MODULES}")
  set(TESSARYN_PC_LIBS "-ltessaryn -ltessaryn_platform")
endif()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/tessaryn.pc.in "prefix=${TESSARYN_PC_PREFIX}
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}
includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}

Name: tessaryn
Description: SDK for the Vintra smart protective case (C++20)
Version: @TESSARYN_BUILD_VERSION@
${TESSARYN_PC_REQUIRES}
Libs: -L\${libdir} ${TESSARYN_PC_LIBS} -pthread
Cflags: -I\${includedir}
")
# The package's version is the build's: the build writes tessaryn.pc from this template as it
# works out the version --version says (cmake/build_version.cmake), so that the build tree's copy
# and the installed one say which commit they are, as the programs do.
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tessaryn.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
