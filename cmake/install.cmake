# What `cmake --install` puts under the prefix, and the Debian package CPack
# makes of it (`cpack -G DEB` in the build tree).
#
#   bin/cylmosaic, bin/cylmosaic-sample, bin/cylmosaic-compare
#   share/cylmosaic/openseadragon/   where the tool looks for it from bin/
#                                    (viewer/constants.h: kInstalledOpenSeadragon)
#   share/doc/cylmosaic/             README.md and docs/
#   share/man/man1/cylmosaic.1
#
# bin/ and share/ are fixed: the tool finds its OpenSeadragon copy at
# ../share/cylmosaic/openseadragon from its own folder.
include(GNUInstallDirs)
# Installing (and packaging, which installs) never builds: build first. A
# package made while the tests run then cannot relink what they run.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

install(TARGETS cylmosaic cylmosaic-sample cylmosaic-compare RUNTIME DESTINATION bin)
install(DIRECTORY ${CYLMOSAIC_OPENSEADRAGON_BUILD_DIR}/ DESTINATION share/cylmosaic/openseadragon
        OPTIONAL)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/man/cylmosaic.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cylmosaic)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR cylmosaic)
set(CPACK_PACKAGE_CONTACT "cylmosaic maintainers <cylmosaic@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "unrolled grayscale mosaic of a pipe's inside from overlapping camera snapshots")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "cylmosaic turns a directory of overlapping camera snapshots of the inside of\n\
a pipe (a PNG image and a JSON sidecar each) into one unrolled 8-bit grayscale\n\
mosaic: the angle along the columns, the depth down the rows. It writes a PNG\n\
or a tiled pyramidal TIFF, and with --viewer a page that pans and zooms over\n\
it in a browser. cylmosaic-sample makes synthetic snapshot sets with a known\n\
answer; cylmosaic-compare measures a mosaic against it.")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The shared libraries' packages, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
