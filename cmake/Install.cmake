# What `cmake --install` puts where, in the usual layout under the prefix, and the Debian package
# CPack makes of it (`cpack -G DEB` in the build folder). The installed program finds its resources
# in <prefix>/share/korvanel beside its own <prefix>/bin (src/paths.h), so the prefix can be moved.
include(GNUInstallDirs)

set(desktop_dir ${PROJECT_SOURCE_DIR}/resources/desktop)
set(share_dir ${CMAKE_INSTALL_DATADIR}/korvanel)

install(TARGETS korvanel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The hosts-file helper that pkexec starts for the web protection's block.
if(TARGET korvanel-hosts-helper)
  install(TARGETS korvanel-hosts-helper RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/korvanel)
endif()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/rules DESTINATION ${share_dir})
install(FILES ${PROJECT_SOURCE_DIR}/resources/data/signatures.bin
              ${PROJECT_SOURCE_DIR}/resources/data/malicious_urls.bin
        DESTINATION ${share_dir}/data)

# The licence, where Debian keeps each package's (the program's own text is LICENSE at the root).
install(FILES ${PROJECT_SOURCE_DIR}/resources/package/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/korvanel)

install(FILES ${desktop_dir}/com.korvanel.app.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${desktop_dir}/com.korvanel.app.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${desktop_dir}/com.korvanel.app.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)
configure_file(${desktop_dir}/com.korvanel.app.metainfo.xml
               ${PROJECT_BINARY_DIR}/desktop/com.korvanel.app.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/desktop/com.korvanel.app.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The polkit action names the helper by its full path, which is known only at install time: a
# `--prefix` given to `cmake --install`, or the package's /usr, replaces the configured prefix. It
# is written straight to its place, so installs into different prefixes at once do not mix.
install(CODE "
  set(KORVANEL_HOSTS_HELPER_PATH
      \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/korvanel/korvanel-hosts-helper\")
  set(policy \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/polkit-1/actions/com.korvanel.app.policy\")
  message(STATUS \"Installing: \${policy}\")
  configure_file(\"${desktop_dir}/com.korvanel.app.policy.in\" \"\${policy}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${policy}\")
  # Debian's polkitd reads /usr/share/polkit-1/actions alone; writing outside the prefix would
  # surprise a staged install, so the step is left to the administrator and named here.
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    message(STATUS \"polkit reads actions from /usr/share/polkit-1/actions only; to keep the \"
                   \"prompt's text, run: sudo cp \${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/polkit-1/actions/com.korvanel.app.policy /usr/share/polkit-1/actions/\")
  endif()")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvanel)
set(CPACK_PACKAGE_VENDOR "Korvanel developers")
set(CPACK_PACKAGE_CONTACT "Korvanel developers <developers@korvanel.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop malware scanner with real-time protection")
set(CPACK_PACKAGE_DESCRIPTION
    "Korvanel scans files and folders on demand and on a schedule (signatures, YARA rules, a\n\
heuristic and a static classifier), watches folders in real time, keeps threats in an encrypted\n\
quarantine and can block malicious hosts through the hosts file.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The Depends line comes from the shared libraries the executables link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The hosts-file block asks for the administrator's password through pkexec.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec")
include(CPack)
