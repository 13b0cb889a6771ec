# The desktop files of the installation and the Debian package.
#
# Build time: the icon's PNG sizes are rendered from the SVG into
# ${KV_INSTALL_DIR}/icons/hicolor (scripts/install copies them from there).
# Install time (cmake --install, CPack): a system-wide layout under the prefix:
#   lib/KorvelPcSender/            the installation directory plus the marker
#                                  that moves the log and playlist to the
#                                  user's state directory
#   share/applications/            the menu entry
#   share/icons/hicolor/           the icon
#   share/doc/korvelpcsender/      copyright and changelog
find_program(KV_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(KV_GZIP gzip REQUIRED)

set(KV_ICON_SVG ${PROJECT_SOURCE_DIR}/src/resources/desktop/korvelpcsender.svg)
set(KV_ICON_DIR ${KV_INSTALL_DIR}/icons/hicolor)
set(KV_ICON_FILES ${KV_ICON_DIR}/scalable/apps/korvelpcsender.svg)
add_custom_command(OUTPUT ${KV_ICON_DIR}/scalable/apps/korvelpcsender.svg
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KV_ICON_DIR}/scalable/apps
  COMMAND ${CMAKE_COMMAND} -E copy ${KV_ICON_SVG} ${KV_ICON_DIR}/scalable/apps/korvelpcsender.svg
  DEPENDS ${KV_ICON_SVG} VERBATIM)
foreach(size 16 22 24 32 48 64 128 256)
  set(png ${KV_ICON_DIR}/${size}x${size}/apps/korvelpcsender.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KV_ICON_DIR}/${size}x${size}/apps
    COMMAND ${KV_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${KV_ICON_SVG}
    DEPENDS ${KV_ICON_SVG} VERBATIM)
  list(APPEND KV_ICON_FILES ${png})
endforeach()

set(KV_PKG_DIR ${CMAKE_BINARY_DIR}/package)
set(KV_CHANGELOG ${KV_PKG_DIR}/changelog.gz)
add_custom_command(OUTPUT ${KV_CHANGELOG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KV_PKG_DIR}
  COMMAND sh -c "${KV_GZIP} -9n <'${PROJECT_SOURCE_DIR}/packaging/changelog' >'${KV_CHANGELOG}'"
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog VERBATIM)
add_custom_target(kv_desktop_files ALL DEPENDS ${KV_ICON_FILES} ${KV_CHANGELOG})

# The menu entry of the system-wide layout, from the same template as the
# per-user one.
set(KV_PACKAGE_PREFIX /usr)
file(READ ${PROJECT_SOURCE_DIR}/src/resources/install/KorvelPcSender.desktop.in kv_entry)
string(REPLACE "@KV_EXEC@" "\"${KV_PACKAGE_PREFIX}/lib/KorvelPcSender/KorvelPcSender\"" kv_entry "${kv_entry}")
string(REPLACE "@KV_PATH@" "${KV_PACKAGE_PREFIX}/lib/KorvelPcSender/" kv_entry "${kv_entry}")
file(WRITE ${KV_PKG_DIR}/KorvelPcSender.desktop "${kv_entry}")
file(WRITE ${KV_PKG_DIR}/system-install
  "This installation is managed by the package manager: KorvelPcSender keeps its log and\n"
  "playlist in $XDG_STATE_HOME/KorvelPcSender and does not update itself.\n")

install(DIRECTORY ${KV_INSTALL_DIR}/ DESTINATION lib/KorvelPcSender USE_SOURCE_PERMISSIONS
  PATTERN icons EXCLUDE
  PATTERN "kv_*" EXCLUDE
  PATTERN "*.log" EXCLUDE
  PATTERN "playlist.bin" EXCLUDE)
install(FILES ${KV_PKG_DIR}/system-install DESTINATION lib/KorvelPcSender)
# The programs are copied, not installed as targets, so they are stripped
# here (a script is not an object file and is left as it is).
install(CODE [[
  file(GLOB kv_files "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/KorvelPcSender/*")
  foreach(f ${kv_files})
    execute_process(COMMAND strip --strip-unneeded --remove-section=.comment
                            --remove-section=.note ${f}
                    RESULT_VARIABLE ignored OUTPUT_QUIET ERROR_QUIET)
  endforeach()
]])
install(FILES ${KV_PKG_DIR}/KorvelPcSender.desktop DESTINATION share/applications)
install(DIRECTORY ${KV_ICON_DIR} DESTINATION share/icons)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${KV_CHANGELOG}
  DESTINATION share/doc/korvelpcsender)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvelpcsender)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${KV_PACKAGE_PREFIX})
set(CPACK_PACKAGE_CONTACT "Korvel Labs <feedback@korvel.example>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Korvel Labs <feedback@korvel.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mirror the desktop and push media files to TVs")
set(CPACK_PACKAGE_DESCRIPTION
  "KorvelPcSender mirrors the desktop picture and sound as H.264 to TVs and\n"
  "the Korvel receiver app, pushes media files to DLNA renderers, and replays\n"
  "the receiver's mouse and keys. It runs in the system tray of an X11 session.")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://korvel.example)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
