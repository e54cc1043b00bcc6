# Writes version_commit.h with seven hex digits of the source revision, or a
# fixed value outside a git checkout. Rewrites the file only when it changes.
execute_process(
  COMMAND git -C "${SRC}" rev-parse --short=7 HEAD
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "0000000")
endif()
string(SUBSTRING "${commit}" 0 7 commit)
set(text "#pragma once\n#define ORVEL_VERSION_COMMIT \"${commit}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
