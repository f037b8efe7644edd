# The version a build says it is, for a host to pin what it runs: the release itself
# ("0.1.0"), or another commit ("0.1.0+N.gHASH": N commits the release does not hold, at commit
# HASH). Every copy of the tree says which commit it is:
# - a clone counts from the release: the tag vMAJOR.MINOR.PATCH where the clone has it, else the
#   commit that dated the version in CHANGELOG.md ("## MAJOR.MINOR.PATCH - DATE"), so that a clone
#   without tags counts the same;
# - a clone that cannot count (a shallow one) names the commit ("0.1.0+gHASH"), unless the commit
#   is the release by its own changelog (below), whatever the depth;
# - a tree that is no clone is a `git archive` of a commit, which wrote that commit's hash into
#   cmake/archived-commit.txt (export-subst in .gitattributes): named as a shallow clone is; a
#   copy of a clone's files without its .git knows no commit and says "+unknown" unless its
#   changelog shows the release.
# A commit is the release by its changelog when the newest release heading there is this version,
# names no commit under it and leaves nothing under "Unreleased": a release commit cannot name
# itself, and every commit after it must (scripts/check-release).
#
# Run at build time, so that a new commit needs no new configure:
#   cmake -DSOURCE_DIR=... -DVERSION=0.1.0 -DOUTPUT=.../tessaryn_build_version.h
#         [-DPC_IN=.../tessaryn.pc.in -DPC_OUT=.../tessaryn.pc]
#         [-DCONFIG_VERSION_OUT=.../TessarynConfigVersion.cmake] -P build_version.cmake
# The header (and the pkg-config file from PC_IN, with @TESSARYN_BUILD_VERSION@ replaced, and the
# CMake package's version file) are rewritten only when they change, so that nothing recompiles
# otherwise. The version file answers find_package() by the release's rules, which
# TessarynConfigReleaseVersion.cmake beside it holds (CMake's SameMinorVersion, written when the
# project is configured), except that only the release's own commit answers a request for its
# exact version: find_package(Tessaryn 0.1.0 EXACT) refuses "0.1.0+N.gHASH" as pkg-config's
# --exact-version does, and find_package(Tessaryn 0.1) takes it.

# Whether CHANGELOG.md's `text` shows the release of `version` itself.
function(changelog_is_release text version out)
  set(${out} FALSE PARENT_SCOPE)
  # The newest release heading and the first line after it.
  if(NOT text MATCHES "\n## ([0-9]+\\.[0-9]+\\.[0-9]+) - [0-9-]+[ \t]*\n+([^\n]*)")
    return()
  endif()
  if(NOT CMAKE_MATCH_1 STREQUAL version OR CMAKE_MATCH_2 MATCHES "^Commit:")
    return()
  endif()
  string(FIND "${text}" "\n## Unreleased" unreleased)
  if(NOT unreleased EQUAL -1)
    math(EXPR unreleased "${unreleased} + 14")
    string(SUBSTRING "${text}" ${unreleased} -1 after)
    string(FIND "${after}" "\n## " next)
    string(SUBSTRING "${after}" 0 ${next} section)
    if(section MATCHES "\n[ \t]*[-*] ")
      return()
    endif()
  endif()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

set(build_version "")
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
      # Nothing to count from: the commit's own changelog tells whether it is the release.
      git_out(changelog show HEAD:CHANGELOG.md)
      changelog_is_release("${changelog}" "${VERSION}" is_release)
      if(is_release)
        set(build_version "${VERSION}")
      else()
        set(build_version "${VERSION}+g${head}")
      endif()
    endif()
  endif()
endif()
if(NOT build_version)
  set(changelog "")
  if(EXISTS "${SOURCE_DIR}/CHANGELOG.md")
    file(READ "${SOURCE_DIR}/CHANGELOG.md" changelog)
  endif()
  set(archived "")
  if(EXISTS "${SOURCE_DIR}/cmake/archived-commit.txt")
    file(READ "${SOURCE_DIR}/cmake/archived-commit.txt" archived)
  endif()
  changelog_is_release("${changelog}" "${VERSION}" is_release)
  if(is_release)
    set(build_version "${VERSION}")
  elseif(archived MATCHES "^([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])[0-9a-f]*[ \t\r\n]*$")
    set(build_version "${VERSION}+g${CMAKE_MATCH_1}")
  else()
    set(build_version "${VERSION}+unknown")
  endif()
endif()

# Writes `text` to `path` only when it says something else: an unchanged file keeps its time, so
# that nothing that depends on it is built again.
function(write_if_changed path text)
  set(old "")
  if(EXISTS "${path}")
    file(READ "${path}" old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${path}" "${text}")
  endif()
endfunction()

set(text "// Generated at build time from the clone's history: see cmake/build_version.cmake.
#pragma once
#define TESSARYN_BUILD_VERSION \"${build_version}\"
")
write_if_changed("${OUTPUT}" "${text}")
if(PC_IN AND PC_OUT)
  set(TESSARYN_BUILD_VERSION "${build_version}")
  configure_file("${PC_IN}" "${PC_OUT}" @ONLY)
endif()
if(CONFIG_VERSION_OUT)
  set(text "# Whether this package answers a find_package(Tessaryn ...) request. Written at build time
# from the version the build says it is (cmake/build_version.cmake), as --version and pkg-config
# say it: the release ${VERSION} itself, or a commit after it.
include(\"\${CMAKE_CURRENT_LIST_DIR}/TessarynConfigReleaseVersion.cmake\")
# Only the release's own commit is that exact version; any other build says which it is.
if(NOT \"${build_version}\" STREQUAL \"${VERSION}\")
  set(PACKAGE_VERSION_EXACT FALSE)
  string(REPLACE \"${VERSION}\" \"${build_version}\" PACKAGE_VERSION \"\${PACKAGE_VERSION}\")
endif()
")
  write_if_changed("${CONFIG_VERSION_OUT}" "${text}")
endif()
