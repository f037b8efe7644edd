# The version a build says it is, for a host to pin what it runs: the release itself
# ("0.1.0"), or a commit after it ("0.1.0+N.gHASH": N commits after the release, at commit HASH).
# The release is the tag vMAJOR.MINOR.PATCH where the clone has it, else the commit that dated
# the version in CHANGELOG.md ("## MAJOR.MINOR.PATCH - DATE"), so that a clone without tags
# counts the same. A clone that cannot count (a shallow one) says "+gHASH"; a tree that is no
# clone (a release archive) is the release.
#
# Run at build time, so that a new commit needs no new configure:
#   cmake -DSOURCE_DIR=... -DVERSION=0.1.0 -DOUTPUT=.../tessaryn_build_version.h -P build_version.cmake
# The header is rewritten only when the version changes, so that nothing recompiles otherwise.
set(build_version "${VERSION}")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${SOURCE_DIR}/.git")
  macro(git_out var)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" ${ARGN}
      OUTPUT_VARIABLE ${var} OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE ${var}_status)
    if(NOT ${var}_status EQUAL 0)
      set(${var} "")
    endif()
  endmacro()
  git_out(head rev-parse --short=7 HEAD)
  if(head)
    git_out(release rev-parse -q --verify "refs/tags/v${VERSION}^{commit}")
    # A shallow clone's oldest commit would pass for the one that dated the version.
    git_out(shallow rev-parse --is-shallow-repository)
    if(NOT release AND NOT shallow STREQUAL "true")
      git_out(dated log --format=%H "-S## ${VERSION} - " -- CHANGELOG.md)
      string(REGEX REPLACE ".*\n" "" release "${dated}")
    endif()
    set(after "")
    if(release)
      git_out(after rev-list --count "${release}..HEAD")
    endif()
    if(after STREQUAL "0")
      set(build_version "${VERSION}")
    elseif(after MATCHES "^[0-9]+$")
      set(build_version "${VERSION}+${after}.g${head}")
    else()
      set(build_version "${VERSION}+g${head}")
    endif()
  endif()
endif()

set(text "// Generated at build time from the clone's history: see cmake/build_version.cmake.
#pragma once
#define TESSARYN_BUILD_VERSION \"${build_version}\"
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
