# Runs `npm ci` in the front end's folder when node_modules is missing or older than the lock file,
# and touches STAMP only then, so the front end is rebuilt only when its dependencies changed.
#   cmake -DNPM=... -DUI_DIR=... -DSTAMP=... -P ui_install.cmake
set(marker "${UI_DIR}/node_modules/.package-lock.json")
if(NOT EXISTS "${marker}" OR "${UI_DIR}/package-lock.json" IS_NEWER_THAN "${marker}")
  message(STATUS "Installing the front end's packages (npm ci)")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund
                  WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI_DIR}")
  endif()
  file(TOUCH "${STAMP}")
elseif(NOT EXISTS "${STAMP}")
  file(TOUCH "${STAMP}")
endif()
