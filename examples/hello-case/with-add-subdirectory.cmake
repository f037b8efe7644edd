cmake_minimum_required(VERSION 3.25)
project(HelloCase LANGUAGES CXX)
add_subdirectory(tessaryn)   # the SDK's source in the host's folder, e.g. a git submodule
add_executable(hello-case main.cpp)
target_link_libraries(hello-case PRIVATE Tessaryn::tessaryn)
