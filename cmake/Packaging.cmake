# The Debian package: the program, its menu entry and icons, a manual page, the copyright file
# and the changelog, made with CPack's DEB generator (cpack --preset release, or
# scripts/package). Run-time dependencies come from dpkg-shlibdeps; the version is the
# project's.
include(GNUInstallDirs)

set(OV_PACKAGE_NAME ostrane-velloq)
set(OV_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(OV_PACKAGING_OUT ${PROJECT_BINARY_DIR}/packaging)
set(OV_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${OV_PACKAGE_NAME})
set(OV_ICON_SIZES 16 24 32 48 64 128 256)

# The copyright file: ours, then the notices of what the program links statically (their
# licences ask for them to travel with the binary).
file(READ ${OV_PACKAGING_DIR}/copyright.in OV_COPYRIGHT)
foreach(notice /usr/share/doc/libtgowt-dev/copyright /usr/share/doc/nlohmann-json3-dev/copyright)
  if(EXISTS ${notice})
    get_filename_component(dir ${notice} DIRECTORY)
    get_filename_component(part ${dir} NAME)
    file(READ ${notice} text)
    string(APPEND OV_COPYRIGHT "\n-------- ${part} --------\n\n${text}")
  endif()
endforeach()
file(WRITE ${OV_PACKAGING_OUT}/copyright "${OV_COPYRIGHT}")

# Debian wants the changelog and the manual page compressed at the highest level and without a
# time stamp in the gzip header (so that builds are reproducible).
configure_file(${OV_PACKAGING_DIR}/ostrane-velloq.1.in ${OV_PACKAGING_OUT}/ostrane-velloq.1 @ONLY)
find_program(OV_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${OV_PACKAGING_OUT}/changelog.gz
  COMMAND ${OV_GZIP} -9nc ${OV_PACKAGING_DIR}/changelog > ${OV_PACKAGING_OUT}/changelog.gz
  DEPENDS ${OV_PACKAGING_DIR}/changelog VERBATIM)
add_custom_command(OUTPUT ${OV_PACKAGING_OUT}/ostrane-velloq.1.gz
  COMMAND ${OV_GZIP} -9nc ${OV_PACKAGING_OUT}/ostrane-velloq.1 > ${OV_PACKAGING_OUT}/ostrane-velloq.1.gz
  DEPENDS ${OV_PACKAGING_OUT}/ostrane-velloq.1 VERBATIM)
add_custom_target(ov_packaging_docs ALL
  DEPENDS ${OV_PACKAGING_OUT}/changelog.gz ${OV_PACKAGING_OUT}/ostrane-velloq.1.gz)

install(TARGETS ostrane-velloq RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/resources/ostrane-velloq.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size IN LISTS OV_ICON_SIZES)
  install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/ostrane-velloq-${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
    RENAME ostrane-velloq.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/ostrane-velloq.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${OV_PACKAGING_OUT}/ostrane-velloq.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${OV_PACKAGING_OUT}/copyright ${OV_PACKAGING_OUT}/changelog.gz
  DESTINATION ${OV_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${OV_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Ostrane")
set(CPACK_PACKAGE_CONTACT "Ostrane Velloq maintainers <packages@ostrane.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remote-support host: let a technician see and control the desktop")
set(CPACK_PACKAGE_DESCRIPTION
  "Ostrane Velloq is the customer-side host of a remote-support service for X11\n"
  "desktops. It shows a support code to read out to a technician; once the user\n"
  "allows the request, the technician sees the screen in a web viewer, controls\n"
  "keyboard and mouse, and, when allowed, exchanges clipboard text and files.\n"
  "An unattended mode, installed per user with a password, starts at sign-in.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://support.ostrane.com")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
# Tells tests/package that this tree can be packed.
set(OV_PACKAGING ON)
