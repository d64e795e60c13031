# Which build this is: the source revision, taken when CMake configures,
# and the package version made from it, so that two builds of different
# sources never share a version.
#
#   BRINDLECASTER_REVISION         `git describe --always --dirty`, or what
#                                  a source archive recorded, or "unknown"
#   BRINDLECASTER_PACKAGE_VERSION  PROJECT_VERSION+gitYYYYMMDDhhmm.HASH
#                                  (the commit's time, UTC), with
#                                  .dirty.DIFFHASH for uncommitted changes
#
# Both may be given with -D instead, for a packager's own scheme. The
# revision is looked up only in a checkout of this project itself: a source
# tree unpacked inside another repository must not take that one's.
# `git archive` fills in cmake/revision.txt (export-subst in
# .gitattributes), so an archive made from the repository knows its commit
# without .git.

set(brindlecaster_hash "")
set(brindlecaster_time "")
set(brindlecaster_found_revision "")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE toplevel OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE git_status ERROR_QUIET)
  if(git_status EQUAL 0)
    file(REAL_PATH "${toplevel}" toplevel)
    file(REAL_PATH "${PROJECT_SOURCE_DIR}" source_real)
  endif()
  if(git_status EQUAL 0 AND toplevel STREQUAL source_real)
    execute_process(COMMAND ${GIT_EXECUTABLE} describe --always --dirty
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE brindlecaster_found_revision
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 "--format=%h %ct"
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    separate_arguments(head)
    list(LENGTH head fields)
    if(fields EQUAL 2)
      list(GET head 0 brindlecaster_hash)
      list(GET head 1 brindlecaster_time)
    endif()
    if(brindlecaster_found_revision MATCHES "-dirty$")
      # The changes themselves name the build: the same edits give the
      # same version, other edits another. Short enough that the .deb's
      # name stays within lintian's 80 characters.
      execute_process(COMMAND ${GIT_EXECUTABLE} diff HEAD
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        OUTPUT_VARIABLE diff ERROR_QUIET)
      string(SHA1 diff_hash "${diff}")
      string(SUBSTRING "${diff_hash}" 0 6 diff_hash)
      set(brindlecaster_dirty ".dirty.${diff_hash}")
    endif()
    # Configured again when HEAD moves (a commit, a checkout), so that the
    # next build names it. Uncommitted edits are seen at the next
    # configuration only: the index changes too often to follow.
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --symbolic-full-name HEAD
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE head_ref OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    foreach(git_file IN ITEMS HEAD ${head_ref} packed-refs)
      execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --git-path ${git_file}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      get_filename_component(path "${path}" ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
      if(EXISTS "${path}")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
      endif()
    endforeach()
  endif()
endif()
if(brindlecaster_found_revision STREQUAL "")
  # A source archive: "HASH TIME" once git archive has filled it in.
  file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/revision.txt archived LIMIT_COUNT 1)
  if(archived MATCHES "^([0-9a-f]+) ([0-9]+)$")
    set(brindlecaster_hash ${CMAKE_MATCH_1})
    set(brindlecaster_time ${CMAKE_MATCH_2})
    set(brindlecaster_found_revision ${brindlecaster_hash})
  else()
    set(brindlecaster_found_revision unknown)
  endif()
endif()

# Found anew at every configuration; only a value given with -D (a cache
# entry, which nothing here writes) is kept instead.
if(NOT DEFINED CACHE{BRINDLECASTER_REVISION})
  set(BRINDLECASTER_REVISION "${brindlecaster_found_revision}")
endif()
if(NOT BRINDLECASTER_REVISION MATCHES "^[-+.~:A-Za-z0-9]+$")
  message(FATAL_ERROR "BRINDLECASTER_REVISION '${BRINDLECASTER_REVISION}': "
    "only letters, digits and . + ~ - : may be used")
endif()

if(NOT brindlecaster_time STREQUAL "")
  # string(TIMESTAMP) formats SOURCE_DATE_EPOCH when it is set.
  set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} ${brindlecaster_time})
  string(TIMESTAMP stamp "%Y%m%d%H%M" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")
  set(found_package_version
    "${PROJECT_VERSION}+git${stamp}.${brindlecaster_hash}${brindlecaster_dirty}")
else()
  set(found_package_version "${PROJECT_VERSION}")
endif()
if(NOT DEFINED CACHE{BRINDLECASTER_PACKAGE_VERSION})
  set(BRINDLECASTER_PACKAGE_VERSION "${found_package_version}")
endif()
if(NOT BRINDLECASTER_PACKAGE_VERSION MATCHES "^[0-9][+.~A-Za-z0-9]*$")
  message(FATAL_ERROR "BRINDLECASTER_PACKAGE_VERSION "
    "'${BRINDLECASTER_PACKAGE_VERSION}': a Debian upstream version begins "
    "with a digit and holds only letters, digits and . + ~")
endif()
message(STATUS "brindlecaster ${PROJECT_VERSION}, revision "
  "${BRINDLECASTER_REVISION}, package version ${BRINDLECASTER_PACKAGE_VERSION}")

# What the binaries print: one generated header, rewritten only when its
# text changes, so that nothing else is rebuilt.
configure_file(${PROJECT_SOURCE_DIR}/cmake/version.h.in
  ${PROJECT_BINARY_DIR}/generated/version.h @ONLY)
