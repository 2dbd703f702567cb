# The Debian package (CPack, DEB): the agent at its program path with the
# holder beside it (where the agent looks for it), its systemd unit and the
# logrotate rule for its logs. `cmake --build <dir> --target package`
# writes kvr-agent_<version>_amd64.deb into the build directory.

# The unit text has one source, install-agent.sh, which ships on its own and
# must carry it; the package takes the same text from there.
set(kvr_install_script ${PROJECT_SOURCE_DIR}/src/scripts/install-agent.sh)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kvr_install_script})
file(READ ${kvr_install_script} kvr_install_text)
if(NOT kvr_install_text MATCHES "<<'UNIT'\n(.*)\nUNIT\n")
  message(FATAL_ERROR "no unit text (a <<'UNIT' here-document) in ${kvr_install_script}")
endif()
set(kvr_unit_text "${CMAKE_MATCH_1}")
set(kvr_unit ${CMAKE_BINARY_DIR}/packaging/kvr-agent.service)
file(CONFIGURE OUTPUT ${kvr_unit} CONTENT "@kvr_unit_text@\n" @ONLY)

install(TARGETS kvr-agent kvr-holder RUNTIME DESTINATION opt/kvr-agent)
install(FILES ${kvr_unit} DESTINATION lib/systemd/system)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/kvr-agent.logrotate DESTINATION etc/logrotate.d RENAME kvr-agent)
# The folders install-agent.sh creates for the servers and their Java.
install(DIRECTORY DESTINATION opt/kvr/server)
install(DIRECTORY DESTINATION opt/kvr/java)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kvr-agent)
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "Korvane platform <platform@korvane.internal>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Korvane Game Provisioning Agent")
set(CPACK_PACKAGE_DESCRIPTION
  "The service inside each game-server container: provisions the container from its configuration, runs and supervises the game server, and serves the control API on port 18888.")
# "v1.2.3" packages as 1.2.3; "v0.0.0-dev" as 0.0.0~dev, which sorts before 0.0.0.
string(REPLACE "-" "~" kvr_deb_suffix "${KVR_VERSION_SUFFIX}")
set(CPACK_DEBIAN_PACKAGE_VERSION "${PROJECT_VERSION}${kvr_deb_suffix}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Linked libraries come from dpkg-shlibdeps; libcurl and libarchive are opened
# at run time, so it cannot see them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4, libarchive13")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate, curl")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/conffiles
  ${CMAKE_CURRENT_LIST_DIR}/postinst
  ${CMAKE_CURRENT_LIST_DIR}/prerm
  ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
