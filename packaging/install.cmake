# Install layout and the Debian package. Everything lives under /opt/tarvo; the links in
# /usr/local put both programs on the PATH, and the daemon, started through its link, finds
# /opt/tarvo/configs beside its resolved path.
set(TARVO_HOME /opt/tarvo CACHE PATH "Where the programs and the sample configuration go")
set(TARVO_UNIT_DIR /lib/systemd/system CACHE PATH "Where the systemd unit goes")

install(TARGETS tarvo tarvo-cli RUNTIME DESTINATION ${TARVO_HOME}/bin)
install(FILES ${PROJECT_SOURCE_DIR}/man/tarvo-cli.1 DESTINATION /usr/local/share/man/man1)
install(FILES ${PROJECT_SOURCE_DIR}/completions/tarvo-cli.bash
        DESTINATION /usr/local/share/bash-completion/completions RENAME tarvo-cli)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/tarvo.service DESTINATION ${TARVO_UNIT_DIR})

# The sample configuration only where there is none: an operator's edits survive a reinstall.
install(CODE "
  foreach(f tarvo.linux.yaml rules.yaml)
    set(target \"\$ENV{DESTDIR}${TARVO_HOME}/configs/\${f}\")
    if(EXISTS \"\${target}\")
      message(STATUS \"Keeping existing: \${target}\")
    else()
      # file(INSTALL) adds DESTDIR itself.
      file(INSTALL \"${PROJECT_SOURCE_DIR}/configs/\${f}\" DESTINATION \"${TARVO_HOME}/configs\"
           FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
  endforeach()
")
install(CODE "
  foreach(pair \"sbin/tarvo;bin/tarvo\" \"bin/tarvo-cli;bin/tarvo-cli\")
    list(GET pair 0 link)
    list(GET pair 1 target)
    set(link \"\$ENV{DESTDIR}/usr/local/\${link}\")
    get_filename_component(dir \"\${link}\" DIRECTORY)
    file(MAKE_DIRECTORY \"\${dir}\")
    file(REMOVE \"\${link}\")
    file(CREATE_LINK \"${TARVO_HOME}/\${target}\" \"\${link}\" SYMBOLIC)
    message(STATUS \"Link: \${link} -> ${TARVO_HOME}/\${target}\")
  endforeach()
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tarvo maintainers <tarvo@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Host-based network defence daemon")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # tarvo_<version>_amd64.deb
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_STRIP_FILES ON)
# Absolute destinations: stage with DESTDIR, which the install code above honours too.
set(CPACK_SET_DESTDIR ON)
# The libraries the programs link (libnftables among them), as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
