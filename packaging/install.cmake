# What `cmake --install` and the .deb put where: the programs, the helper the
# rescue starts, the data file, and what a desktop needs to offer the window.
set(snapsalvage_app_id io.github.snapsalvage.Snapsalvage)
set(snapsalvage_packaging ${CMAKE_CURRENT_LIST_DIR})
set(snapsalvage_generated ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set(snapsalvage_maintainer "The Snapsalvage developers <snapsalvage@example.org>")

install(TARGETS snapsalvage-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# No user runs the validator: it lives with the helpers, where the
# front ends look when it is not beside them.
install(TARGETS snapsalvage-validate RUNTIME DESTINATION ${SNAPSALVAGE_HELPERS_DIR})
install(FILES $<TARGET_FILE_DIR:snapsalvage-cli>/Snapsalvage.dll
        DESTINATION ${SNAPSALVAGE_DATA_DIR})

# Manual pages and the changelog go compressed, as Debian wants them; -n
# keeps the time out, so that the same build gives the same bytes.
find_program(SNAPSALVAGE_GZIP gzip REQUIRED)
function(snapsalvage_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${SNAPSALVAGE_GZIP} -9nc ${source} > ${output}
    DEPENDS ${source})
endfunction()

# The command line's manual page, from its own --help; a sanitized build's
# leak report at its exit is no reason to fail the build.
add_custom_command(
  OUTPUT ${snapsalvage_generated}/snapsalvage-cli.1
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
          ${CMAKE_COMMAND} -DCLI=$<TARGET_FILE:snapsalvage-cli> -DVERSION=${PROJECT_VERSION}
          -DOUTPUT=${snapsalvage_generated}/snapsalvage-cli.1
          -P ${snapsalvage_packaging}/make_cli_man_page.cmake
  DEPENDS snapsalvage-cli ${snapsalvage_packaging}/make_cli_man_page.cmake
  VERBATIM)
snapsalvage_gzip(${snapsalvage_generated}/snapsalvage-cli.1 ${snapsalvage_generated}/snapsalvage-cli.1.gz)
snapsalvage_gzip(${snapsalvage_packaging}/snapsalvage.1 ${snapsalvage_generated}/snapsalvage.1.gz)
# Debian's changelog of a package made here, dated the day the build was set up
# (or SOURCE_DATE_EPOCH).
string(TIMESTAMP snapsalvage_changelog_date "%a, %d %b %Y 00:00:00 +0000" UTC)
configure_file(${snapsalvage_packaging}/changelog.in ${snapsalvage_generated}/changelog @ONLY)
snapsalvage_gzip(${snapsalvage_generated}/changelog ${snapsalvage_generated}/changelog.gz)
add_custom_target(snapsalvage_docs ALL DEPENDS ${snapsalvage_generated}/snapsalvage-cli.1.gz
  ${snapsalvage_generated}/snapsalvage.1.gz ${snapsalvage_generated}/changelog.gz)
install(FILES ${snapsalvage_generated}/snapsalvage-cli.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${snapsalvage_packaging}/snapsalvage-cli.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME snapsalvage-cli)

# Debian's package tools want these two in every package.
set(snapsalvage_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/snapsalvage)
install(FILES ${snapsalvage_packaging}/copyright ${snapsalvage_generated}/changelog.gz
        DESTINATION ${snapsalvage_doc_dir})

if(SNAPSALVAGE_WINDOW)
  install(TARGETS snapsalvage RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${snapsalvage_generated}/snapsalvage.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${snapsalvage_packaging}/${snapsalvage_app_id}.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${snapsalvage_packaging}/${snapsalvage_app_id}.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  install(FILES ${snapsalvage_packaging}/${snapsalvage_app_id}.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

  # The bitmap sizes, drawn from the SVG at build time.
  find_program(SNAPSALVAGE_RSVG_CONVERT rsvg-convert)
  if(SNAPSALVAGE_RSVG_CONVERT)
    set(icon_pngs)
    foreach(size 16 32 48 64 128 256)
      set(png ${snapsalvage_generated}/icons/${size}x${size}/${snapsalvage_app_id}.png)
      add_custom_command(
        OUTPUT ${png}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${snapsalvage_generated}/icons/${size}x${size}
        COMMAND ${SNAPSALVAGE_RSVG_CONVERT} -w ${size} -h ${size}
                ${snapsalvage_packaging}/${snapsalvage_app_id}.svg -o ${png}
        DEPENDS ${snapsalvage_packaging}/${snapsalvage_app_id}.svg
        VERBATIM)
      list(APPEND icon_pngs ${png})
      install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
    endforeach()
    add_custom_target(snapsalvage_icons ALL DEPENDS ${icon_pngs})
  else()
    message(WARNING "rsvg-convert not found (librsvg2-bin): the install has the SVG icon only")
  endif()

  # pkexec starts only the program a policy names by its full path, known
  # for certain at install time only (the .deb installs under /usr whatever
  # the build's prefix).
  install(CODE "
    set(policy \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/polkit-1/actions/${snapsalvage_app_id}.policy\")
    set(SNAPSALVAGE_WINDOW_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/snapsalvage\")
    message(STATUS \"Installing: \${policy}\")
    configure_file(\"${snapsalvage_packaging}/${snapsalvage_app_id}.policy.in\" \"\${policy}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${policy}\")")
endif()

# cpack -G DEB: a package that installs on Debian 12 with its libraries
# declared by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME snapsalvage)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Snapsalvage developers")
set(CPACK_PACKAGE_CONTACT "${snapsalvage_maintainer}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What no library link names: the toolkit's platform plugins (the window),
# its translations, and pkexec for reading drives.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec, qt6-translations-l10n")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "rescue photos and files from damaged or formatted disks")
# The summary above is the first line; this is the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Snapsalvage opens a drive or a disk image read-only, scans it sector by
sector for photos and other files that a deletion, a format or a
re-partitioning left behind, proves each one by decoding it, and writes it
into a folder on another drive. It comes as a desktop window (snapsalvage)
and a command-line program (snapsalvage-cli).")
include(CPack)
