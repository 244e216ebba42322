# The Debian package, built by CPack (scripts/package): `cpack -G DEB` in a build folder configured with
# -DCMAKE_INSTALL_PREFIX=/usr. Dependencies come from the shared libraries the program links.
set(VAZIV_DEBIAN_RECOMMENDS "libsecret-1-0, qt6-wayland, qt6-image-formats-plugins" CACHE STRING
    "The package's Recommends: what the program uses when it is there (libsecret, loaded on first use for the Secret Service; the Wayland platform plugin; Qt's WebP reader and writer for attached pictures)")
set(VAZIV_DEBIAN_MAINTAINER "the Vaziv developers <vaziv@vaziv.example.org>" CACHE STRING
    "The package's maintainer, name and address")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vaziv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the Vaziv developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "post short status updates from a bar that stays on top")
set(CPACK_PACKAGE_DESCRIPTION
    "Vaziv is a small always-on-top bar with a single input line that posts short\n"
    "status updates to the microblogging service. It logs in with the service's\n"
    "PIN flow and keeps the login sealed for the user alone.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VAZIV_DEBIAN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VAZIV_MAKER_URL}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "${VAZIV_DEBIAN_RECOMMENDS}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Debian's changelog, compressed as policy asks (without a time stamp, so the package is reproducible); only
# the package carries it.
option(VAZIV_DEBIAN_PACKAGE "Install what only the Debian package carries (scripts/package sets it)" OFF)
set(VAZIV_DEBIAN_VERSION "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.Debian.in ${CMAKE_BINARY_DIR}/packaging/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
    COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/packaging/changelog.Debian
    DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.Debian)
if(VAZIV_DEBIAN_PACKAGE)
    add_custom_target(vaziv_debian_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
    install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

include(CPack)
