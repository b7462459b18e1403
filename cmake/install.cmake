# `cmake --install` and the Debian package (CPack, DEB generator).
#
# Layout under the prefix (/usr for the package):
#   lib/vantrel/vantrel         the program
#   lib/vantrel/ffmpeg          a link to the system's ffmpeg (the package
#                               depends on Debian's): the program runs the
#                               ffmpeg beside its own file
#   lib/vantrel/extension/      the companion extension, which the settings
#                               view copies out for the browser
#   bin/vantrel                 a relative link to lib/vantrel/vantrel (the
#                               program finds its folder through
#                               /proc/self/exe, which names the real file)
#   share/applications/com.vantrel.desktop.desktop
#   share/icons/hicolor/<n>x<n>/apps/com.vantrel.desktop.png, and
#   share/icons/hicolor/scalable/apps/com.vantrel.desktop.svg
include(GNUInstallDirs)

set(VANTREL_APP_ID com.vantrel.desktop)
set(VANTREL_PRIVATE_DIR ${CMAKE_INSTALL_LIBDIR}/vantrel)
# Debian's multiarch libdir would put the program under lib/x86_64-linux-gnu;
# it is not a library, so it keeps the plain lib/ folder.
if(CMAKE_INSTALL_LIBDIR MATCHES "^lib/")
  set(VANTREL_PRIVATE_DIR lib/vantrel)
endif()

if(TARGET vantrel)
  install(TARGETS vantrel RUNTIME DESTINATION ${VANTREL_PRIVATE_DIR})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/extension/ DESTINATION ${VANTREL_PRIVATE_DIR}/extension
          PATTERN node_modules EXCLUDE)
  # Links are made at install time under DESTDIR: the ffmpeg link points at
  # the system program found when the build was configured.
  install(CODE "
    set(_root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    file(MAKE_DIRECTORY \"\${_root}/${CMAKE_INSTALL_BINDIR}\")
    file(CREATE_LINK \"${VANTREL_SYSTEM_FFMPEG}\" \"\${_root}/${VANTREL_PRIVATE_DIR}/ffmpeg\" SYMBOLIC)
    file(RELATIVE_PATH _to_program \"\${_root}/${CMAKE_INSTALL_BINDIR}\" \"\${_root}/${VANTREL_PRIVATE_DIR}/vantrel\")
    file(CREATE_LINK \"\${_to_program}\" \"\${_root}/${CMAKE_INSTALL_BINDIR}/vantrel\" SYMBOLIC)
    message(STATUS \"Linked: \${_root}/${CMAKE_INSTALL_BINDIR}/vantrel -> \${_to_program}\")
  ")
endif()

install(FILES ${PROJECT_SOURCE_DIR}/packaging/${VANTREL_APP_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size IN LISTS VANTREL_ICON_SIZES)
  install(FILES ${VANTREL_ICON_DIR}/png/${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
    RENAME ${VANTREL_APP_ID}.png)
endforeach()
install(FILES ${VANTREL_ICON_SVG}
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
  RENAME ${VANTREL_APP_ID}.svg)

# The Debian package (scripts/package.sh). Library dependencies come from
# dpkg-shlibdeps; the rest are named: ffmpeg is run as a program, the
# GStreamer plugins play media in the page and the CJK fonts draw its
# Chinese text.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Vantrel)
set(CPACK_PACKAGE_CONTACT "Vantrel <support@vantrel.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Workbench for short-video creators")
set(CPACK_PACKAGE_DESCRIPTION
  "Collects published short videos and notes through a paired browser extension and a watched\n\
folder, keeps them in a local library and turns them into transcripts, checked texts and drafts.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gstreamer1.0-plugins-good, gstreamer1.0-libav, fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://vantrel.com")
include(CPack)
