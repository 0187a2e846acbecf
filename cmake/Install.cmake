# Installation and the Debian package.
#
#   cmake --install build [--prefix DIR]   the programs, the man page, bash completion
#   (cd build && cpack -G DEB)              kestrel_<version>_amd64.deb
#
# Only the examiner's programs are installed: kestrel, kestrel-apkcert,
# kestrel-report and, once it exists, kestrel-verify, and the validation kit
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

# Debian keeps manual pages compressed; -n leaves the name and time out of
# the gzip header, so the page's bytes depend on its text alone.
find_program(KESTREL_GZIP gzip REQUIRED)
set(kestrel_man ${CMAKE_BINARY_DIR}/packaging/kestrel.1.gz)
add_custom_command(
  OUTPUT ${kestrel_man}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND ${KESTREL_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/packaging/kestrel.1 > ${kestrel_man}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/kestrel.1
  COMMENT "Compressing the manual page kestrel(1)"
  VERBATIM)
add_custom_target(kestrel-man ALL DEPENDS ${kestrel_man})
install(FILES ${kestrel_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# bash-completion loads a completion on demand from the file named after the
# command, so the one file goes in under each program's name.
foreach(program ${kestrel_programs})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/kestrel.bash-completion
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    RENAME ${program})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# ---- the Debian package ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "forensic acquisition of Android phones through adb")
set(CPACK_PACKAGE_DESCRIPTION
  "kestrel collects the evidence of an Android phone through adb into one acquisition: a folder with a SHA-256 hash list, or an archive encrypted with age as the data arrives. kestrel-verify checks an acquisition again, kestrel-report shows it as one HTML page, kestrel-apkcert prints the signing certificates of APK files, kestrel-ab unpacks an Android backup taken before, kestrel-validate runs kestrel against a simulated phone and reports every check against what the phone holds.")
set(CPACK_PACKAGE_CONTACT "kestrel developers <kestrel@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries come from dpkg-shlibdeps; adb is run as a program, so
# it is named here, as is python3 for kestrel-validate. age decrypts what an
# encrypted run wrote; kestrel-validate also needs it, apksigner for the
# certificate verdicts, ssh-keygen (openssh-client) for -sign and strace to
# trace what a run writes.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adb, python3")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "age, apksigner, openssh-client, strace")
set(CPACK_SOURCE_IGNORE_FILES "/build/;/build-.*/;/\\\\.git/")
include(CPack)
