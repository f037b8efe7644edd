# The libraries a host links. Every library is compiled with hidden visibility, so only what
# is marked TESSARYN_EXPORT (tessaryn/platform/export.h) in the installed headers is reachable
# from outside a shared library. The static library named here is always built: the tests,
# benchmarks, fuzz targets, tools and examples in this tree link it and reach the internals.
# With BUILD_SHARED_LIBS one shared library, libtessaryn.so, is made from the object files of
# the framework and of the platform together (nothing is compiled twice): the framework calls
# the platform's internals, which a second shared library would have to export. That library is
# what both aliases, the installed package and a host's add_subdirectory build see. Its version
# script (exports.map) keeps every symbol outside namespace tessaryn to itself: the weak copies
# of the standard library's and asio's templates the compiler would otherwise leave visible.
#
#   tessaryn_host_library(<static target> <alias> PUBLIC <what the shared library's users need>
#                         [WITH <static targets whose objects the shared library carries too>])
#   tessaryn_host_library(<static target> <alias> INSIDE <the static target carrying it>)
function(tessaryn_host_library static alias)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "INSIDE" "PUBLIC;WITH")
  set_target_properties(${static} PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(NOT BUILD_SHARED_LIBS)
    add_library(${alias} ALIAS ${static})
    return()
  endif()
  set(shared ${static}_shared)
  get_target_property(export_name ${static} EXPORT_NAME)
  if(arg_INSIDE)
    # A name for what another shared library carries (the package keeps Tessaryn::platform).
    add_library(${shared} INTERFACE)
    set_target_properties(${shared} PROPERTIES EXPORT_NAME ${export_name})
    target_link_libraries(${shared} INTERFACE ${arg_INSIDE}_shared)
    add_library(${alias} ALIAS ${shared})
    return()
  endif()
  set(objects $<TARGET_OBJECTS:${static}>)
  set(dependencies $<FILTER:$<GENEX_EVAL:$<TARGET_PROPERTY:${static},LINK_LIBRARIES>>,EXCLUDE,^tessaryn>)
  foreach(part IN LISTS arg_WITH)
    list(APPEND objects $<TARGET_OBJECTS:${part}>)
    list(APPEND dependencies
      $<FILTER:$<GENEX_EVAL:$<TARGET_PROPERTY:${part},LINK_LIBRARIES>>,EXCLUDE,^tessaryn>)
  endforeach()
  add_library(${shared} SHARED ${objects})
  add_library(${alias} ALIAS ${shared})
  set_target_properties(${shared} PROPERTIES OUTPUT_NAME ${static} EXPORT_NAME ${export_name}
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}
    LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/exports.map)
  target_link_options(${shared} PRIVATE
    "LINKER:--version-script=${PROJECT_SOURCE_DIR}/cmake/exports.map")
  target_include_directories(${shared} INTERFACE
    $<BUILD_INTERFACE:$<TARGET_PROPERTY:${static},INTERFACE_INCLUDE_DIRECTORIES>>
    $<INSTALL_INTERFACE:include>)
  target_compile_features(${shared} INTERFACE cxx_std_20)
  # The static libraries' own dependencies without our targets; the warnings only matter when
  # compiling.
  target_link_libraries(${shared} PUBLIC ${arg_PUBLIC} PRIVATE ${dependencies})
endfunction()
