# The files the build generates, each with what it is made from, written once the project is
# configured to <build>/generated-files.json: {"OUTPUT": ["INPUT", ...], ...}, every path
# absolute, an input ending in / being a folder (every file in it). A compiler's dependencies
# name the generated file, never what it is made from: scripts/gcc-runs reads this to count a
# generated file as changed when any of its inputs changed.
#
#   tessaryn_generated_file(OUTPUT FROM INPUT...)
#
# The recipe counts among the inputs: the list file declaring the file and every CMakeLists.txt
# read before it (the folders above and those added earlier), whose variables, functions and
# cache entries the recipe may read. What a change to a CMakeLists.txt does to the compile
# commands, scripts/check-gcc tells by comparing them with the last checked commit's; what it
# does to a generated file's text only shows here.
function(tessaryn_generated_file output)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "FROM")
  if(NOT arg_FROM OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tessaryn_generated_file(${output}): needs FROM and what it is made from")
  endif()
  list(APPEND arg_FROM ${CMAKE_CURRENT_LIST_FILE})
  set(folders ${CMAKE_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    list(APPEND arg_FROM ${folder}/CMakeLists.txt)
    get_directory_property(below DIRECTORY ${folder} SUBDIRECTORIES)
    list(APPEND folders ${below})
  endwhile()
  list(REMOVE_DUPLICATES arg_FROM)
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
