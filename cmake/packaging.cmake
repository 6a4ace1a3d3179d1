# Installation of the man page and the bash completion, and the Debian package built by CPack.
# The binary's own install rule stands beside its target in src/CMakeLists.txt.
#
#   cmake --install <build> [--prefix /usr/local]
#   (cd <build> && cpack)          # larkspur-client_<version>_<arch>.deb
include(GNUInstallDirs)

# The page names the version, which the project() call holds; @ONLY leaves groff's own text alone.
set(LARKSPUR_MAN_PAGE ${CMAKE_CURRENT_BINARY_DIR}/larkspur-client.1)
configure_file(${PROJECT_SOURCE_DIR}/packaging/larkspur-client.1.in ${LARKSPUR_MAN_PAGE} @ONLY)
install(FILES ${LARKSPUR_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Debian ships man pages compressed; -n keeps the archive free of a timestamp.
install(CODE "execute_process(COMMAND gzip -9nf
  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man1/larkspur-client.1\"
  COMMAND_ERROR_IS_FATAL ANY)")
install(FILES ${PROJECT_SOURCE_DIR}/packaging/larkspur-client.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME larkspur-client)
# zsh's and fish's own completions, where Debian's zsh and fish look for packaged ones.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/_larkspur-client
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/larkspur-client.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

# The systemd template unit larkspur-client@.service, in the unit folder of the prefix (systemd
# searches /usr/lib/systemd/system and /usr/local/lib/systemd/system alike), and the example
# settings in /etc/larkspur-client, where each instance NAME reads its NAME.env. The folder is
# absolute whatever the prefix, so an installation as a plain user into a prefix of its own
# turns this off.
option(LARKSPUR_INSTALL_SERVICE "Install the systemd unit, and its example settings in /etc" ON)
if(LARKSPUR_INSTALL_SERVICE)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/larkspur-client@.service
          DESTINATION lib/systemd/system)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/example.env DESTINATION /etc/larkspur-client)
  # dpkg keeps an administrator's changes to files listed here across upgrades.
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/deb-control/conffiles "/etc/larkspur-client/example.env\n")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/deb-control/conffiles)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

# The man page must render without a groff warning.
find_program(LARKSPUR_MAN man)
if(LARKSPUR_TESTS AND LARKSPUR_MAN)
  # Only the diagnostics on standard error are looked at; the page itself says "error" often.
  add_test(NAME man_page COMMAND sh -c "\"$0\" --warnings -E UTF-8 -l -Tutf8 -Z \"$1\" >/dev/null"
                                 ${LARKSPUR_MAN} ${LARKSPUR_MAN_PAGE})
  set_tests_properties(man_page PROPERTIES LABELS "e2e" FAIL_REGULAR_EXPRESSION "warning|error"
                                           TIMEOUT 60)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME larkspur-client)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Larkspur maintainers <larkspur@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# CPack puts the summary first and indents these lines below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "larkspur-client subscribes to a channel of a webhook relay server over a
WebSocket and replays every webhook received there as an HTTP request against
a local target, such as a service under development on localhost. It can also
create new channel identifiers and print a channel's recent events.")
# The shared libraries the binary links (check with: ldd src/larkspur-client). With
# LARKSPUR_DEB_SHLIBDEPS=ON, dpkg-shlibdeps (package dpkg-dev) adds exact versions as well.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1, libssl3 (>= 3.0.0), zlib1g, libc-ares2, libnghttp2-14 (>= 1.52.0)")
option(LARKSPUR_DEB_SHLIBDEPS "Let dpkg-shlibdeps compute the package's library dependencies" OFF)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ${LARKSPUR_DEB_SHLIBDEPS})
include(CPack)
