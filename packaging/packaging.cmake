# Installation and the Debian package (./dev package): the utility and the simulator, the
# desktop entry with its icon, and the udev rule for FTDI cables.
include(GNUInstallDirs)

set(K7T_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
install(TARGETS k7t-utility k7t-devsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${K7T_PACKAGING_DIR}/k7t-utility.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${K7T_PACKAGING_DIR}/k7t-utility.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
# Below the prefix: /usr/lib/udev/rules.d in the package, /usr/local/lib/udev/rules.d for a
# plain `cmake --install`; udev reads both.
install(FILES ${K7T_PACKAGING_DIR}/70-k7t-ftdi-cable.rules DESTINATION lib/udev/rules.d)

set(K7T_PACKAGE_MAINTAINER "K7T utility developers <k7t-utility@localhost>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME k7t-utility)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${K7T_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "programming utility for K7T GSM security-alarm object terminals")
# The summary above is the first line of the package description; this is the rest.
set(CPACK_PACKAGE_DESCRIPTION "Keeps the database of configuration cards, programs a card into a K7T device over an
FTDI USB-serial cable and reads a device back. Includes k7t-devsim, a simulated device
on a virtual cable, and a udev rule that gives the logged-in user the FTDI cable and
keeps ModemManager off it.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from the binaries. What Qt loads at run time no binary names:
# the X11 platform plugin (needed to show a window at all), the Wayland one (without it the
# utility runs through XWayland), the SQLite driver of the journal, and Qt's Russian texts for
# its standard buttons and menus.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, libqt6sql6-sqlite")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland, qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${K7T_PACKAGING_DIR}/postinst;${K7T_PACKAGING_DIR}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(CPACK_STRIP_FILES ON)
endif()
include(CPack)

if(K7T_TESTS)
  # Builds the package from this build tree and checks what an installer gets.
  add_test(NAME package_test
           COMMAND ${K7T_PACKAGING_DIR}/package_test.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION})
  set_tests_properties(package_test PROPERTIES TIMEOUT 600)
endif()
