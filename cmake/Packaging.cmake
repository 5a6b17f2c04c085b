# `cpack -G DEB` in the build folder: a Debian 12 package of the installation above.
set(CPACK_PACKAGE_NAME kestrabel)
set(CPACK_PACKAGE_VENDOR Quorvel)
set(CPACK_PACKAGE_CONTACT "Quorvel <support@quorvel.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Verified local backup of your files in Adobe's cloud")
set(CPACK_PACKAGE_DESCRIPTION
  "Kestrabel drives a separate session of your Chrome, Edge or Chromium as a person would, "
  "downloads your files from Adobe's cloud, checks every one and records its size and "
  "SHA-256, never overwriting anything.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_INSTALL_DIRECTORY kestrabel)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Stripped during the install itself, so the list of files holds the stripped digests.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The libraries the programs link come from dpkg-shlibdeps; Qt's platform plugins are
# loaded at run time and so named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "chromium")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "google-chrome-stable | microsoft-edge-stable")
include(CPack)
