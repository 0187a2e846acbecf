# cmake -DTREE=<folder> -DTARGET=<output> -DDEPFILE=<file> -P TreeDepfile.cmake
#
# Writes a Makefile-style dependency file that makes <output> depend on every
# file and every folder below <folder>. For a custom command that reads a
# whole tree (DEPFILE in add_custom_command): an edited file changes its own
# time, an added, removed or renamed one changes its folder's, so the
# command runs again exactly when the tree changed, and without a glob that
# the build would have to check on every run.
foreach(var TREE TARGET DEPFILE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "TreeDepfile.cmake: -D${var}=... is missing")
  endif()
endforeach()

function(depfile_escape out path)
  string(REPLACE "\\" "\\\\" path "${path}")
  string(REPLACE " " "\\ " path "${path}")
  string(REPLACE "#" "\\#" path "${path}")
  string(REPLACE "$" "$$" path "${path}")
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE entries LIST_DIRECTORIES true "${TREE}/*")
list(SORT entries)
depfile_escape(target "${TARGET}")
depfile_escape(tree "${TREE}")
set(text "${target}: \\\n  ${tree}")
foreach(entry ${entries})
  depfile_escape(entry "${entry}")
  string(APPEND text " \\\n  ${entry}")
endforeach()
file(WRITE "${DEPFILE}" "${text}\n")
