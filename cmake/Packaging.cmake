# What cmake --install puts in place, and the Debian package that cpack -G DEB makes of it
# (quorvel_<version>_amd64.deb, its dependencies computed from the programs by dpkg-shlibdeps).
include(GNUInstallDirs)

foreach(program quorvel quorvel-replica)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

if(QUORVEL_WITH_QT)
  install(FILES data/quorvel.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES data/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
    RENAME quorvel)
  # The icon of the desktop entry and the app grids: 16 and 32 pixels drawn by hand, the larger
  # sizes rendered from the SVG (scripts/make-icons.sh), and the SVG itself.
  foreach(size 16 32 48 64 128 256)
    install(FILES data/icons/quorvel-${size}.png
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME quorvel.png)
  endforeach()
  install(FILES data/icons/quorvel.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

  # systemd user units, where systemd looks for them (systemd-analyze --user unit-paths): under
  # /usr and /usr/local in lib/systemd/user, under any other prefix (~/.local, say) in
  # share/systemd/user, which systemd reads as $XDG_DATA_HOME/systemd/user and from
  # $XDG_DATA_DIRS. The prefix is the one the install uses (cmake --install --prefix may change
  # it), so the folder is chosen, and the service, which names the program by its full path, is
  # written, at install time.
  install(CODE "
    string(REGEX REPLACE \"/+$\" \"\" prefix \"\${CMAKE_INSTALL_PREFIX}\")
    if(prefix STREQUAL \"/usr\" OR prefix STREQUAL \"/usr/local\")
      set(unit_dir \"\${prefix}/lib/systemd/user\")
    else()
      set(unit_dir \"\${prefix}/${CMAKE_INSTALL_DATADIR}/systemd/user\")
    endif()
    set(QUORVEL_BINDIR \"\${prefix}/${CMAKE_INSTALL_BINDIR}\")
    set(written \"${CMAKE_CURRENT_BINARY_DIR}/systemd-units/quorvel@.service\")
    configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/data/systemd/quorvel@.service.in\" \"\${written}\"
      @ONLY)
    file(INSTALL DESTINATION \"\${unit_dir}\" TYPE FILE FILES \"\${written}\"
      \"${CMAKE_CURRENT_SOURCE_DIR}/data/systemd/quorvel@.timer\")
  ")
endif()

foreach(program quorvel quorvel-replica)
  if(TARGET ${program})
    install(FILES data/bash-completion/${program}
      DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  endif()
endforeach()

# Manual pages: scdoc turns docs/man/*.1.scd into roff, gzip packs them as Debian keeps them.
if(QUORVEL_MANPAGES)
  find_program(SCDOC scdoc REQUIRED)
  find_program(GZIP gzip REQUIRED)
  set(man_pages)
  foreach(page quorvel quorvel-replica)
    set(source ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/${page}.1.scd)
    set(roff ${CMAKE_BINARY_DIR}/man/${page}.1)
    add_custom_command(OUTPUT ${roff} ${roff}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND sh -c "\"$0\" <\"$1\" >\"$2\"" ${SCDOC} ${source} ${roff}
      COMMAND sh -c "\"$0\" -9nc \"$1\" >\"$1.gz\"" ${GZIP} ${roff}
      DEPENDS ${source} VERBATIM COMMENT "Manual page ${page}(1)")
    list(APPEND man_pages ${roff}.gz)
    install(FILES ${roff}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
  set(changelog ${CMAKE_BINARY_DIR}/debian/changelog.gz)
  add_custom_command(OUTPUT ${changelog}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/debian
    COMMAND sh -c "\"$0\" -9nc \"$1\" >\"$2\"" ${GZIP}
      ${CMAKE_CURRENT_SOURCE_DIR}/data/debian/changelog ${changelog}
    DEPENDS data/debian/changelog VERBATIM)
  add_custom_target(quorvel_docs ALL DEPENDS ${man_pages} ${changelog})
  install(FILES ${changelog} data/debian/copyright
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quorvel)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Quorvel Authors")
set(CPACK_PACKAGE_CONTACT "The Quorvel Authors <authors@quorvel.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps replicas of SQLite databases in step")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Quorvel keeps copies of SQLite databases in step by two-way exchanges.
The desktop program synchronizes a list of sources, each with its targets,
on a schedule and logs the outcome; the replica tool quorvel-replica makes,
exchanges, inspects and compares replicas from the command line and from
scripts. systemd user units run scheduled synchronizations without a screen.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt's platform plugins are loaded at run time, so dpkg-shlibdeps cannot see them: the
# offscreen and X plugins come with libqt6gui6, which the programs link, the Wayland one and
# the Japanese font are recommended.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland, fonts-ipafont-gothic")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "sqlite3")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
