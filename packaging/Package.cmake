# The Debian package: cpack -G DEB in the build folder makes vantrel_<version>_<arch>.deb of
# everything the install rules lay down below /usr.

set(CPACK_PACKAGE_NAME vantrel)
set(CPACK_PACKAGE_VENDOR "Vantrel")
set(CPACK_PACKAGE_CONTACT "Vantrel maintainers <maintainers@vantrel.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# The long description as dpkg shows it: lines of at most 80 columns after the leading blank.
set(CPACK_PACKAGE_DESCRIPTION [=[
vantrel runs a command as a supervised child. Before the command starts,
the child is placed on the host's CPUs: pinned to one core chosen across
all concurrent launchers, or in a cgroup of its own with a CPU quota. At
the execution time-out the command is stopped, and the launcher exits with
the command's exit status. Launchers coordinate only through lock-guarded
files under /tmp and the cgroup file system (version 1 or 2).

vantrel-setup and its systemd unit prepare the cgroup vantrelset that the
launcher needs, at every boot; vantrel-status shows what the launchers have
placed where and checks a configuration file before it is put in place.]=])
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The install rules then see the package's prefix, which the systemd unit names.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The boot unit is enabled on the first installation and purged with the package, as
# dh_installsystemd's scripts do.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
  ${CMAKE_CURRENT_LIST_DIR}/debian/prerm ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/")

include(CPack)
