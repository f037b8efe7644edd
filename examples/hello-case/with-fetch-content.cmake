cmake_minimum_required(VERSION 3.25)
project(HelloCase LANGUAGES CXX)
include(FetchContent)
# -DTESSARYN_GIT=<a clone's folder or the repository's address> -DTESSARYN_COMMIT=<commit or tag>
FetchContent_Declare(tessaryn GIT_REPOSITORY ${TESSARYN_GIT} GIT_TAG ${TESSARYN_COMMIT})
FetchContent_MakeAvailable(tessaryn)
add_executable(hello-case main.cpp)
target_link_libraries(hello-case PRIVATE Tessaryn::tessaryn)
