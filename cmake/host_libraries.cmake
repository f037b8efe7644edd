# The libraries a host links. Every library is compiled with hidden visibility, so only what
# is marked TESSARYN_EXPORT (tessaryn/platform/export.h) is reachable from outside a shared
# library. The static library named here is always built: the tests, benchmarks, fuzz targets,
# tools and examples in this tree link it and reach the internals. With BUILD_SHARED_LIBS a
# shared library is made from the same object files (nothing is compiled twice); that one is
# what the alias, the installed package and a host's add_subdirectory build see.
#
#   tessaryn_host_library(<static target> <alias> PUBLIC <what the shared library's users need>)
function(tessaryn_host_library static alias)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "PUBLIC")
  set_target_properties(${static} PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(NOT BUILD_SHARED_LIBS)
    add_library(${alias} ALIAS ${static})
    return()
  endif()
  set(shared ${static}_shared)
  add_library(${shared} SHARED $<TARGET_OBJECTS:${static}>)
  add_library(${alias} ALIAS ${shared})
  get_target_property(export_name ${static} EXPORT_NAME)
  set_target_properties(${shared} PROPERTIES OUTPUT_NAME ${static} EXPORT_NAME ${export_name}
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  target_include_directories(${shared} INTERFACE
    $<BUILD_INTERFACE:$<TARGET_PROPERTY:${static},INTERFACE_INCLUDE_DIRECTORIES>>
    $<INSTALL_INTERFACE:include>)
  target_compile_features(${shared} INTERFACE cxx_std_20)
  # The static library's own dependencies without our targets: the platform library comes as
  # its shared twin through PUBLIC, and the warnings only matter when compiling.
  target_link_libraries(${shared} PUBLIC ${arg_PUBLIC}
    PRIVATE $<FILTER:$<GENEX_EVAL:$<TARGET_PROPERTY:${static},LINK_LIBRARIES>>,EXCLUDE,^tessaryn>)
endfunction()
