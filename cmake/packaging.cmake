# Installation of the man page, the bash completion, the docs and the systemd unit, and the
# Debian packages built by CPack. The binary's own install rule stands beside its target in
# src/CMakeLists.txt.
#
#   cmake --install <build> [--prefix /usr/local]
#   (cd <build> && cpack)          # larkspur-client_<version>_<arch>.deb and -dbgsym_....ddeb
include(GNUInstallDirs)

# Every date the package holds (the man page's, the files' times) is the last commit's, or
# SOURCE_DATE_EPOCH's when it is set, so two builds of one commit give the same bytes.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(LARKSPUR_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE LARKSPUR_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE git_status)
  if(NOT git_status EQUAL 0 OR NOT LARKSPUR_SOURCE_DATE_EPOCH)
    string(TIMESTAMP LARKSPUR_SOURCE_DATE_EPOCH "%s" UTC)  # not a checkout: today
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${LARKSPUR_SOURCE_DATE_EPOCH})
endif()
string(TIMESTAMP LARKSPUR_MAN_DATE "%Y-%m-%d" UTC)  # reads SOURCE_DATE_EPOCH

# The page names the version, which the project() call holds; @ONLY leaves groff's own text alone.
set(LARKSPUR_MAN_PAGE ${CMAKE_CURRENT_BINARY_DIR}/larkspur-client.1)
configure_file(${PROJECT_SOURCE_DIR}/packaging/larkspur-client.1.in ${LARKSPUR_MAN_PAGE} @ONLY)
install(FILES ${LARKSPUR_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/larkspur-client.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME larkspur-client)
# zsh's and fish's own completions, where Debian's zsh and fish look for packaged ones.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/_larkspur-client
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/larkspur-client.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
# The README, the Debian changelog and the copyright, where Debian keeps each package's.
set(LARKSPUR_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/larkspur-client)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
        DESTINATION ${LARKSPUR_DOC_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/changelog DESTINATION ${LARKSPUR_DOC_DIR})
# Debian ships man pages and changelogs compressed; -n keeps the archive free of a timestamp.
install(CODE "foreach(file ${CMAKE_INSTALL_MANDIR}/man1/larkspur-client.1 ${LARKSPUR_DOC_DIR}/changelog)
  execute_process(COMMAND gzip -9nf \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${file}\"
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()")

# The systemd template unit larkspur-client@.service, in the unit folder of the prefix (systemd
# searches /usr/lib/systemd/system and /usr/local/lib/systemd/system alike), and the example
# settings, where each instance NAME reads its NAME.env: /etc/larkspur-client for the prefix
# /usr (the package), <prefix>/etc/larkspur-client for any other, so that a plain user can
# install into a prefix of their own. The prefix is known only when installing: cpack installs
# with /usr, a plain build with /usr/local or --prefix.
option(LARKSPUR_INSTALL_SERVICE "Install the systemd unit and its example settings" ON)
if(LARKSPUR_INSTALL_SERVICE)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/larkspur-client@.service
          DESTINATION lib/systemd/system)
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(larkspur_settings_dir /etc/larkspur-client)
    else()
      set(larkspur_settings_dir \${CMAKE_INSTALL_PREFIX}/etc/larkspur-client)
    endif()
    file(INSTALL ${PROJECT_SOURCE_DIR}/packaging/example.env
         DESTINATION \${larkspur_settings_dir} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)")
  # dpkg keeps an administrator's changes to files listed here across upgrades; the maintainer
  # scripts restart, stop and forget the instances on upgrade, removal and purge.
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/deb-control/conffiles "/etc/larkspur-client/example.env\n")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      ${CMAKE_CURRENT_BINARY_DIR}/deb-control/conffiles
      ${PROJECT_SOURCE_DIR}/packaging/debian/postinst ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
      ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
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
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)  # the system's roots for wss:// and https://
# dpkg-shlibdeps (package dpkg-dev) computes the library dependencies from the binary, each
# library once, at the version its symbols file gives for the newest symbol the binary uses.
# Without it, this fixed list stands in (what it computes on Debian 12).
find_program(LARKSPUR_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(LARKSPUR_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libc-ares2 (>= 1.16.0), libc6 (>= 2.34), libgcc-s1 (>= 4.2), libnghttp2-14 (>= 1.52.0-1+deb12u2~), libssl3 (>= 3.0.0), libstdc++6 (>= 11), zlib1g (>= 1:1.1.4)")
endif()
# The binary goes stripped; its debug information goes to larkspur-client-dbgsym (a .ddeb)
# under /usr/lib/debug/.build-id/, where debuggers and the stack-trace reader look it up. Before
# that, the function names are embedded in the binary itself (MiniDebugInfo, about 17 kB), so
# that traces name their frames without the debug package.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(LARKSPUR_PRE_BUILD ${CMAKE_CURRENT_BINARY_DIR}/cpack-pre-build.cmake)
file(WRITE ${LARKSPUR_PRE_BUILD} "
file(GLOB_RECURSE binaries \${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/larkspur-client)
foreach(binary IN LISTS binaries)
  execute_process(COMMAND objcopy --remove-section .comment \${binary} COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/packaging/add-minidebuginfo \${binary}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
")
set(CPACK_PRE_BUILD_SCRIPTS ${LARKSPUR_PRE_BUILD})
# CPack's debug-symbols package needs mending (packaging/repack-dbgsym says how), and both
# packages' Installed-Size, which CPack takes from the build folder's file system.
set(LARKSPUR_POST_BUILD ${CMAKE_CURRENT_BINARY_DIR}/cpack-post-build.cmake)
file(WRITE ${LARKSPUR_POST_BUILD} "
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES [[\\.ddeb$]])
    execute_process(COMMAND ${PROJECT_SOURCE_DIR}/packaging/repack-dbgsym \${package}
                            ${CPACK_PACKAGE_NAME} COMMAND_ERROR_IS_FATAL ANY)
  else()
    execute_process(COMMAND ${PROJECT_SOURCE_DIR}/packaging/repack-deb \${package}
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
")
set(CPACK_POST_BUILD_SCRIPTS ${LARKSPUR_POST_BUILD})
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# cpack runs later, from a shell that may not set SOURCE_DATE_EPOCH: it gets the same one.
set(LARKSPUR_CPACK_CONFIG ${CMAKE_CURRENT_BINARY_DIR}/cpack-project-config.cmake)
file(WRITE ${LARKSPUR_CPACK_CONFIG}
     "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})\n  set(ENV{SOURCE_DATE_EPOCH} ${LARKSPUR_SOURCE_DATE_EPOCH})\nendif()\n")
set(CPACK_PROJECT_CONFIG_FILE ${LARKSPUR_CPACK_CONFIG})
include(CPack)
