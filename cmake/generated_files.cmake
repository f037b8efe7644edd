# The files the build generates, each with what it is made from, written once the project is
# configured to <build>/generated-files.json: {"OUTPUT": ["INPUT", ...], ...}, every path
# absolute, an input ending in / being a folder (every file in it). A compiler's dependencies
# name the generated file, never what it is made from: scripts/gcc-runs reads this to count a
# generated file as changed when any of its inputs changed.
#
#   tessaryn_generated_file(OUTPUT FROM INPUT...)
function(tessaryn_generated_file output)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "FROM")
  if(NOT arg_FROM OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tessaryn_generated_file(${output}): needs FROM and what it is made from")
  endif()
  get_property(map GLOBAL PROPERTY TESSARYN_GENERATED_FILES)
  if(NOT map)
    set(map "{}")
  endif()
  set(inputs "[]")
  set(index 0)
  foreach(input IN LISTS arg_FROM)
    string(JSON inputs SET "${inputs}" ${index} "\"${input}\"")
    math(EXPR index "${index} + 1")
  endforeach()
  string(JSON map SET "${map}" "${output}" "${inputs}")
  set_property(GLOBAL PROPERTY TESSARYN_GENERATED_FILES "${map}")
endfunction()

function(tessaryn_write_generated_files)
  get_property(map GLOBAL PROPERTY TESSARYN_GENERATED_FILES)
  if(NOT map)
    set(map "{}")
  endif()
  file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/generated-files.json" CONTENT "${map}\n" @ONLY)
endfunction()
cmake_language(DEFER CALL tessaryn_write_generated_files)
