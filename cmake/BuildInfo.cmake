# Build identity, fixed at configure time: "<short revision>[-dirty].<UTC YYYYMMDDThhmmZ>".
set(QUARN_RELEASE_VERSION "0.8.5")
execute_process(COMMAND git rev-parse --short=8 HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                OUTPUT_VARIABLE QUARN_REV OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rev_rc)
if(NOT rev_rc EQUAL 0 OR QUARN_REV STREQUAL "")
  set(QUARN_REV "unknown")
else()
  execute_process(COMMAND git status --porcelain --untracked-files=no WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE dirty OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT dirty STREQUAL "")
    string(APPEND QUARN_REV "-dirty")
  endif()
endif()
string(TIMESTAMP QUARN_BUILD_TIME "%Y%m%dT%H%MZ" UTC)
set(QUARN_BUILD_ID "${QUARN_REV}.${QUARN_BUILD_TIME}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_info.h.in ${CMAKE_BINARY_DIR}/generated/build_info.h @ONLY)
