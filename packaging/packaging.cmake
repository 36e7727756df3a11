# Installation and the Debian package (./dev package): the utility and the simulator with their
# manual pages, the desktop entry, the software-centre entry and the icons, the udev rule for FTDI
# cables, and the package's copyright file and changelog.
include(GNUInstallDirs)

set(K7T_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(K7T_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
# The release date of the project's version: the changelog entry, the manual pages and the
# software-centre release. With a new version, set this date and add an entry at the top of
# changelog.in (with @PROJECT_VERSION@; the older entries keep their versions written out).
set(K7T_RELEASE_DATE 2026-12-15)
set(K7T_APPSTREAM_ID org.k7t_utility.utility)

set(K7T_PACKAGE_MAINTAINER "K7T utility developers <k7t-utility@users.noreply.example>"
    CACHE STRING "Maintainer field of the Debian package: Name <address>")
# A build tree configured before kept the earlier placeholder, which Debian's checker refuses.
if(K7T_PACKAGE_MAINTAINER STREQUAL "K7T utility developers <k7t-utility@localhost>")
  set(K7T_PACKAGE_MAINTAINER "K7T utility developers <k7t-utility@users.noreply.example>"
      CACHE STRING "Maintainer field of the Debian package: Name <address>" FORCE)
endif()

find_program(K7T_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(K7T_GZIP gzip REQUIRED)

# PNG icons of the hicolor theme, made from the SVG; the windows library also carries them, for
# the window icon of a run from the build tree (main/program_icon.h).
set(K7T_ICON_PNGS)
foreach(size 48 128 256)
  set(png ${K7T_PACKAGING_OUT}/icons/${size}x${size}/k7t-utility.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${K7T_PACKAGING_OUT}/icons/${size}x${size}
    COMMAND ${K7T_RSVG_CONVERT} --width=${size} --height=${size} --output=${png} ${K7T_PACKAGING_DIR}/k7t-utility.svg
    DEPENDS ${K7T_PACKAGING_DIR}/k7t-utility.svg VERBATIM)
  set_source_files_properties(${png} PROPERTIES QT_RESOURCE_ALIAS k7t-utility-${size}.png)
  list(APPEND K7T_ICON_PNGS ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
qt_add_resources(k7t_ui k7t_icons PREFIX /icons FILES ${K7T_ICON_PNGS})

# The changelog entry of this version, dated in the changelog's own form, and the manual pages,
# dated and versioned.
execute_process(COMMAND date -u -R -d "${K7T_RELEASE_DATE} 12:00:00 UTC"
                OUTPUT_VARIABLE K7T_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
configure_file(${K7T_PACKAGING_DIR}/changelog.in ${K7T_PACKAGING_OUT}/changelog @ONLY)
# k7t-utility also in Russian, the language of its windows and its --help.
set(K7T_MANUAL_PAGES k7t-utility.1 k7t-devsim.1 k7t-utility.ru.1)
foreach(page ${K7T_MANUAL_PAGES})
  configure_file(${K7T_PACKAGING_DIR}/${page}.in ${K7T_PACKAGING_OUT}/${page} @ONLY)
endforeach()
configure_file(${K7T_PACKAGING_DIR}/k7t-utility.metainfo.xml.in
               ${K7T_PACKAGING_OUT}/${K7T_APPSTREAM_ID}.metainfo.xml @ONLY)

# Compressed as Debian wants them: best compression, no name or time stamp (reproducible).
set(K7T_GZIPPED)
foreach(name changelog ${K7T_MANUAL_PAGES})
  set(source ${K7T_PACKAGING_OUT}/${name})
  set(copy ${K7T_PACKAGING_OUT}/gz/${name})
  add_custom_command(OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
    COMMAND ${K7T_GZIP} -9nf ${copy}
    DEPENDS ${source} VERBATIM)
  list(APPEND K7T_GZIPPED ${copy}.gz)
endforeach()
add_custom_target(k7t_package_files ALL DEPENDS ${K7T_GZIPPED})

install(TARGETS k7t-utility k7t-devsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Stripped as Debian's own tools strip programs: also without the compiler's notes.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(program k7t-utility k7t-devsim)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program}\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()")
install(FILES ${K7T_PACKAGING_OUT}/gz/k7t-utility.1.gz ${K7T_PACKAGING_OUT}/gz/k7t-devsim.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${K7T_PACKAGING_OUT}/gz/k7t-utility.ru.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/ru/man1
        RENAME k7t-utility.1.gz)
install(FILES ${K7T_PACKAGING_DIR}/copyright ${K7T_PACKAGING_OUT}/gz/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/k7t-utility)
install(FILES ${K7T_PACKAGING_DIR}/k7t-utility.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${K7T_PACKAGING_OUT}/${K7T_APPSTREAM_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${K7T_PACKAGING_DIR}/k7t-utility.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
# Below the prefix: /usr/lib/udev/rules.d in the package, /usr/local/lib/udev/rules.d for a
# plain `cmake --install`; udev reads both.
install(FILES ${K7T_PACKAGING_DIR}/70-k7t-ftdi-cable.rules DESTINATION lib/udev/rules.d)
# The company store's schema, for administrators who set it up with psql.
install(FILES ${PROJECT_SOURCE_DIR}/company/company-store.sql DESTINATION ${CMAKE_INSTALL_DATADIR}/k7t-utility)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME k7t-utility)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${K7T_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "programming utility for K7T GSM security-alarm object terminals")
# The summary above is the first line of the package description; this is the rest.
# Debian shows it as it stands: lines of at most 80 columns.
set(CPACK_PACKAGE_DESCRIPTION "Keeps the database of configuration cards, programs a card into a K7T
device over an FTDI USB-serial cable and reads a device back. Includes
k7t-devsim, a simulated device on a virtual cable, and a udev rule that
gives the logged-in user the FTDI cable and keeps ModemManager off it.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from the binaries. What Qt loads at run time no binary names:
# the X11 platform plugin (needed to show a window at all), the Wayland one (without it the
# utility runs through XWayland), the SQLite driver of the journal, and Qt's Russian texts for
# its standard buttons and menus; and the PostgreSQL driver of the company store.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, libqt6sql6-sqlite, libqt6sql6-psql")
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
           COMMAND ${K7T_PACKAGING_DIR}/package_test.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION} ${K7T_APPSTREAM_ID})
  set_tests_properties(package_test PROPERTIES TIMEOUT 600)
endif()
