# cmake -DSOURCE=<repository> -DRULES=<build>/layers.cmake -DWORK=<scratch folder> -P ...
# The include check passes the real tree, and fails on a copy of it with one forbidden
# include planted, for every way of spelling or hiding one.
cmake_minimum_required(VERSION 3.25)
set(checker "${SOURCE}/cmake/check_layers.cmake")
set(failures "")

# Runs the check on WORK/src; sets `code` and `said` in the caller.
function(check)
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DROOT=${WORK}/src" "-DRULES=${RULES}" -P "${checker}"
                  RESULT_VARIABLE result ERROR_VARIABLE error OUTPUT_QUIET)
  string(REGEX REPLACE "[ \t\r\n]+" " " error "${error}")
  set(code "${result}" PARENT_SCOPE)
  set(said "${error}" PARENT_SCOPE)
endfunction()

function(fresh_copy)
  file(REMOVE_RECURSE "${WORK}")
  file(COPY "${SOURCE}/src/" DESTINATION "${WORK}/src")
  if(IS_SYMLINK "${WORK}/src")
    message(FATAL_ERROR "${WORK}/src is a link: lines planted there would land in the sources")
  endif()
endfunction()

fresh_copy()
check()
if(NOT code EQUAL 0)
  string(APPEND failures "the real tree fails: ${said}\n")
endif()

# Each case: the file to add to (made when missing), the line, and what the check must say.
set(cases
  "selection/dates.cpp|#include <workflow/session.h>|src/selection/dates.cpp includes <workflow/session.h> (src/workflow/session.h): src/selection may include only selection, common"
  "selection/dates.cpp|#include \"../workflow/session.h\"|src/selection/dates.cpp includes \"../workflow/session.h\" (src/workflow/session.h)"
  "selection/dates.cpp|  #  include \"workflow/../workflow/session.h\"|includes \"workflow/../workflow/session.h\" (src/workflow/session.h)"
  "selection/deep/rules.inl|#include \"../../workflow/session.h\"|src/selection/deep/rules.inl includes \"../../workflow/session.h\" (src/workflow/session.h)"
  "store/manifest_sql.h|#include \"automation/hosts.h\"|src/store/manifest_sql.h includes \"automation/hosts.h\" (src/automation/hosts.h): src/store may include only store, common"
  "common/paths.cpp|#include \"../../outside.h\"|src/common/paths.cpp includes \"../../outside.h\", a file outside src/"
  "workflow/session.h|#include <qstring.h>|src/workflow/session.h includes <qstring.h>: Qt belongs to src/app only"
  "cli/console.cpp|#include <QtWidgets/QWidget>|src/cli/console.cpp includes <QtWidgets/QWidget>: Qt belongs to src/app only"
  "reports/inventory_reports.cpp|#include <QString>|src/reports/inventory_reports.cpp includes <QString>: Qt belongs to src/app only"
  "cli/verify.cpp|#include <sqlite3.h>|src/cli/verify.cpp includes <sqlite3.h>: SQLite belongs to src/store only"
  "automation/express_exporter.cpp|#include \"sqlite3.h\"|src/automation/express_exporter.cpp includes \"sqlite3.h\": SQLite belongs to src/store only")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 file)
  list(GET parts 1 line)
  list(GET parts 2 expected)
  fresh_copy()
  file(WRITE "${WORK}/outside.h" "")
  file(APPEND "${WORK}/src/${file}" "\n${line}\n")
  check()
  string(FIND "${said}" "${expected}" at)
  if(code EQUAL 0 OR at EQUAL -1)
    string(APPEND failures "planted in ${file}: ${line}\n  exit ${code}, said: ${said}\n")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")

if(failures)
  message(FATAL_ERROR "The include check let these through:\n${failures}")
endif()
