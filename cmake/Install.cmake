# Installation and the Debian package.
#
#   cmake --install build [--prefix DIR]   the programs, their manual pages, bash completion
#   (cd build && cpack -G DEB)              kestrel_<version>_amd64.deb
#
# The package passes lintian (tests/e2e/install/lintian_test.sh): besides the
# programs it holds the copyright file, the changelog (packaging/changelog,
# whose latest entry must be this version's) and the overrides of what
# lintian says wrongly about it, each with its reason.
#
# Only the examiner's programs are installed: kestrel, kestrel-apkcert,
# kestrel-report, kestrel-verify, kestrel-ab, and the validation kit
# (kestrel-validate with the simulated phone it runs kestrel against, below
# lib/kestrel; tools/validate installs it). The tests and the benchmarks are
# development tools and stay in the build.
include(GNUInstallDirs)

set(kestrel_programs kestrel kestrel-apkcert)
foreach(program kestrel-verify kestrel-report kestrel-ab)
  if(TARGET ${program})
    list(APPEND kestrel_programs ${program})
  endif()
endforeach()
install(TARGETS ${kestrel_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Every program on PATH has its manual page: packaging/PROGRAM.1.
set(kestrel_commands ${kestrel_programs})
if(TARGET kestrel-validate)
  list(APPEND kestrel_commands kestrel-validate)
endif()

# Debian keeps manual pages and the changelog compressed; -n leaves the name
# and time out of the gzip header, so the bytes depend on the text alone.
find_program(KESTREL_GZIP gzip REQUIRED)
set(kestrel_packaging_outputs "")
function(kestrel_gzip source output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
    COMMAND ${KESTREL_GZIP} -9n -c ${source} > ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${source}"
    VERBATIM)
  set(kestrel_packaging_outputs ${kestrel_packaging_outputs} ${output} PARENT_SCOPE)
endfunction()
foreach(program ${kestrel_commands})
  set(page ${PROJECT_SOURCE_DIR}/packaging/${program}.1)
  if(NOT EXISTS ${page})
    message(FATAL_ERROR "${program} is installed but has no manual page: packaging/${program}.1")
  endif()
  kestrel_gzip(${page} ${CMAKE_BINARY_DIR}/packaging/${program}.1.gz)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${program}.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

# The changelog's latest entry names the version being packaged.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog kestrel_changelog_top LIMIT_COUNT 1)
if(NOT kestrel_changelog_top MATCHES "^kestrel \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog begins with \"${kestrel_changelog_top}\": "
                      "its latest entry must be that of version ${PROJECT_VERSION}")
endif()
kestrel_gzip(${PROJECT_SOURCE_DIR}/packaging/changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_target(kestrel-packaging ALL DEPENDS ${kestrel_packaging_outputs})

# bash-completion loads a completion on demand from the file named after the
# command, so the one file goes in under each program's name.
foreach(program ${kestrel_commands})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/kestrel.bash-completion
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    RENAME ${program})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright
  ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/kestrel.lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME kestrel)

# ---- the Debian package ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "forensic acquisition of Android phones through adb")
# The long description, in lines that Debian's 80 columns hold.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "kestrel collects the evidence of an Android phone through adb into one\n"
  "acquisition: a folder with a SHA-256 hash list, or an archive encrypted with\n"
  "age as the data arrives, with no plaintext on the workstation's disk.\n"
  "\n"
  "Companion programs: kestrel-verify checks an acquisition again,\n"
  "kestrel-report shows it as one HTML page, kestrel-apkcert prints the signing\n"
  "certificates of APK files, kestrel-ab unpacks an Android backup taken before,\n"
  "and kestrel-validate runs kestrel against a simulated phone and reports every\n"
  "check against what the phone holds.\n")
# Whoever distributes the package names a maintainer who answers mail; the
# default is in the domain reserved for examples, which never delivers.
set(KESTREL_PACKAGE_CONTACT "kestrel maintainers <maintainers@kestrel.example>"
  CACHE STRING "The Debian package's maintainer: name <address>")
set(CPACK_PACKAGE_CONTACT "${KESTREL_PACKAGE_CONTACT}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries come from dpkg-shlibdeps; adb is run as a program, so
# it is named here, as is python3 for kestrel-validate. age decrypts what an
# encrypted run wrote; kestrel-validate also needs it, apksigner for the
# certificate verdicts, ssh-keygen (openssh-client) for -sign and strace to
# trace what a run writes; bash-completion loads the completions.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adb, python3")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "age, apksigner, bash-completion, openssh-client, strace")
set(CPACK_SOURCE_IGNORE_FILES "/build/;/build-.*/;/\\\\.git/")
include(CPack)
