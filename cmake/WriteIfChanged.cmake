# kestrel_write_if_changed(<path> <text>)
# Writes <text> to <path> unless the file holds exactly that text already.
# A configure step runs again on every scripts/build: a generated file that
# it rewrote unchanged would still be newer than what was built from it, and
# everything downstream (objects, libraries, the programs that link them)
# would be built again for nothing.
function(kestrel_write_if_changed path text)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${text}")
endfunction()
