# What `cmake --install` places, in three parts: "ostrel" (the daemon and the tray application, with
# their desktop entry, icons, user service and manual pages), "relay" (the relay with the browser
# client it serves, its system service and the service's options file) and "tools" (the terminal
# phone client). `make package` turns each into a Debian package with CPack.
include(GNUInstallDirs)

install(TARGETS ostrel-daemon RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ostrel)
if(TARGET ostrel)
  install(TARGETS ostrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ostrel)
endif()
if(TARGET ostrel-relay)
  install(TARGETS ostrel-relay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT relay)
endif()
if(TARGET ostrel-phone)
  install(TARGETS ostrel-phone RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
# The browser client that ostrel-relay serves by default (PREFIX/share/ostrel/web).
if(TARGET ostrel-web)
  install(DIRECTORY ${CMAKE_BINARY_DIR}/web/ DESTINATION ${CMAKE_INSTALL_DATADIR}/ostrel/web
          COMPONENT relay)
endif()

set(OSTREL_ICONS ${CMAKE_SOURCE_DIR}/menubar/icons)
install(FILES ${CMAKE_SOURCE_DIR}/menubar/app/ostrel.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT ostrel)
install(FILES ${OSTREL_ICONS}/ostrel.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT ostrel)
install(FILES ${OSTREL_ICONS}/bolt.horizontal.circle.svg
              ${OSTREL_ICONS}/bolt.horizontal.circle.fill.svg ${OSTREL_ICONS}/bolt.fill.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/status COMPONENT ostrel)
# The user unit: systemd looks in lib/systemd/user under the prefix (/usr in the package). Its
# ExecStart names the daemon under the prefix of this installation, which is known only when it
# runs (`cmake --install --prefix`, `make install PREFIX=...`; /usr for the package), so the unit
# is written then.
set(OSTREL_UNIT ${CMAKE_BINARY_DIR}/packaging/ostrel-daemon.service)
install(CODE "
  set(OSTREL_UNIT_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/packaging/ostrel-daemon.service.in\" \"${OSTREL_UNIT}\" @ONLY)
" COMPONENT ostrel)
install(FILES ${OSTREL_UNIT} DESTINATION lib/systemd/user COMPONENT ostrel)
# The relay's system unit (lib/systemd/system under the prefix) and the file of its options,
# written the same way. The options file goes where GNUInstallDirs puts the configuration of that
# prefix: /etc for /usr (the package) and for /, /etc/opt/NAME for /opt/NAME, PREFIX/etc otherwise.
# An options file already there is kept: an installation over an earlier one must not undo what
# its administrator wrote (the package's copy is a conffile, which dpkg keeps the same way).
set(OSTREL_RELAY_UNIT ${CMAKE_BINARY_DIR}/packaging/ostrel-relay.service)
install(CODE "
  if(CMAKE_INSTALL_PREFIX MATCHES \"^/(usr/?)?$\")
    set(OSTREL_SYSCONFDIR /etc)
  elseif(CMAKE_INSTALL_PREFIX MATCHES \"^/opt/([^/]+)/?$\")
    set(OSTREL_SYSCONFDIR \"/etc/opt/\${CMAKE_MATCH_1}\")
  else()
    string(REGEX REPLACE \"/+$\" \"\" OSTREL_SYSCONFDIR \"\${CMAKE_INSTALL_PREFIX}/etc\")
  endif()
  set(OSTREL_UNIT_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(OSTREL_RELAY_OPTIONS \"\${OSTREL_SYSCONFDIR}/default/ostrel-relay\")
  configure_file(\"${CMAKE_SOURCE_DIR}/relay/packaging/ostrel-relay.service.in\" \"${OSTREL_RELAY_UNIT}\" @ONLY)
  if(EXISTS \"\$ENV{DESTDIR}\${OSTREL_RELAY_OPTIONS}\")
    message(STATUS \"Kept: \$ENV{DESTDIR}\${OSTREL_RELAY_OPTIONS}\")
  else()
    file(INSTALL \"${CMAKE_SOURCE_DIR}/relay/packaging/ostrel-relay.default\"
         DESTINATION \"\${OSTREL_SYSCONFDIR}/default\" RENAME ostrel-relay)
  endif()
" COMPONENT relay)
install(FILES ${OSTREL_RELAY_UNIT} DESTINATION lib/systemd/system COMPONENT relay)
# Manual pages and the changelog are installed compressed, as Debian wants them.
set(OSTREL_GZ_DIR ${CMAKE_BINARY_DIR}/packaging)
set(OSTREL_GZ_FILES)
# The relay's page lives with the relay.
foreach(page packaging/man/ostrel-daemon.1 packaging/man/ostrel.1 relay/packaging/ostrel-relay.1
        packaging/man/ostrel-phone.1)
  get_filename_component(name ${page} NAME)
  add_custom_command(OUTPUT ${OSTREL_GZ_DIR}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${OSTREL_GZ_DIR}
    COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/${page} > ${OSTREL_GZ_DIR}/${name}.gz
    DEPENDS ${CMAKE_SOURCE_DIR}/${page} VERBATIM)
  list(APPEND OSTREL_GZ_FILES ${OSTREL_GZ_DIR}/${name}.gz)
endforeach()
add_custom_command(OUTPUT ${OSTREL_GZ_DIR}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${OSTREL_GZ_DIR}
  COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/packaging/changelog > ${OSTREL_GZ_DIR}/changelog.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog VERBATIM)
list(APPEND OSTREL_GZ_FILES ${OSTREL_GZ_DIR}/changelog.gz)
add_custom_target(ostrel_compressed_docs ALL DEPENDS ${OSTREL_GZ_FILES})
install(FILES ${OSTREL_GZ_DIR}/ostrel-daemon.1.gz ${OSTREL_GZ_DIR}/ostrel.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ostrel)
install(FILES ${OSTREL_GZ_DIR}/ostrel-relay.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT relay)
install(FILES ${OSTREL_GZ_DIR}/ostrel-phone.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT tools)
install(FILES ${OSTREL_GZ_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ostrel
        COMPONENT ostrel)
install(FILES ${OSTREL_GZ_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ostrel-relay
        COMPONENT relay)
install(FILES ${OSTREL_GZ_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ostrel-tools
        COMPONENT tools)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/daemon.env.example
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT ostrel)

# Debian packages.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Ostrel")
set(CPACK_PACKAGE_CONTACT "Ostrel developers <dev@ostrel.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ostrel relay tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Ostrel developers <dev@ostrel.invalid>")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://ostrel.invalid/")
# Control files (conffiles) with the modes dpkg expects.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_OSTREL_PACKAGE_NAME ostrel)
set(CPACK_DEBIAN_OSTREL_PACKAGE_SECTION net)
# libcurl is loaded at run time when the first push goes out, so shlibdeps cannot see it; the
# curl program is what the assistant's installed hook command runs to reach the daemon.
set(CPACK_DEBIAN_OSTREL_PACKAGE_DEPENDS "tmux, libcurl4, curl")
# The tray application runs the relay beside the daemon when it is installed.
set(CPACK_DEBIAN_OSTREL_PACKAGE_RECOMMENDS "libqt6svg6, ostrel-relay")
set(CPACK_COMPONENT_OSTREL_DESCRIPTION
    "reach your terminal sessions from your phone\nThe daemon bridges tmux sessions through pseudo-terminals to remote terminal\nclients, directly over a token-protected WebSocket or through a relay with\nend-to-end encryption, and sends a push notification when the coding\nassistant has finished or needs input. The tray application supervises the\ndaemon, shows pairing codes and keeps the settings.")
set(CPACK_DEBIAN_RELAY_PACKAGE_NAME ostrel-relay)
set(CPACK_DEBIAN_RELAY_PACKAGE_SECTION net)
# Up to this version the relay, its manual page and the browser client were in ostrel-tools.
set(CPACK_DEBIAN_RELAY_PACKAGE_BREAKS "ostrel-tools (<< ${PROJECT_VERSION})")
set(CPACK_DEBIAN_RELAY_PACKAGE_REPLACES "ostrel-tools (<< ${PROJECT_VERSION})")
# The options file of the service is a conffile: dpkg keeps the administrator's changes. The
# maintainer scripts tell systemd about the unit, restart a running service on an upgrade, stop it
# on removal and forget it on purge; they never enable or start it.
set(OSTREL_RELAY_CONTROL ${CMAKE_BINARY_DIR}/packaging/relay-control)
file(WRITE ${OSTREL_RELAY_CONTROL}/conffiles "/etc/default/ostrel-relay\n")
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_EXTRA ${OSTREL_RELAY_CONTROL}/conffiles
    ${CMAKE_SOURCE_DIR}/relay/packaging/postinst ${CMAKE_SOURCE_DIR}/relay/packaging/prerm
    ${CMAKE_SOURCE_DIR}/relay/packaging/postrm)
set(CPACK_COMPONENT_RELAY_DESCRIPTION
    "relay for phones to reach Ostrel daemons\nostrel-relay brokers end-to-end encrypted rooms between Ostrel daemons and\ntheir phones (it forwards frames it cannot read), accepts the daemons' signed\npush requests, and serves the phone client that runs in the browser. The\nOstrel tray application runs it beside the daemon so that a phone on the same\nnetwork can connect; the ostrel-relay system service, which is not enabled\nby default, runs it on a server of its own.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ostrel-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "terminal phone client for Ostrel, for development and tests\nostrel-phone plays the phone from a terminal: it pairs with a daemon, lists\nits sessions, attaches a terminal and registers push device tokens.")
include(CPack)
