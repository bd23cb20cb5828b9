# What `cmake --install` puts where, and the Debian package that `cpack -G DEB` (the `package`
# target) builds from the same rules. The binary's own rule is in src/server_main.

install(FILES ${PROJECT_SOURCE_DIR}/packaging/zelbor.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/example/zelbor.html DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The unit names the binary and the example page by their paths in the package (/usr/...). An
# install under another prefix (make install puts it in /usr/local) gets a unit rewritten to
# that prefix at install time, when the prefix is known.
install(CODE "
  set(zelbor_unit_source \"${PROJECT_SOURCE_DIR}/packaging/zelbor.service\")
  set(zelbor_unit_staged \"${PROJECT_BINARY_DIR}/packaging/zelbor.service\")
  set(zelbor_bindir \"${CMAKE_INSTALL_BINDIR}\")
  set(zelbor_docdir \"${CMAKE_INSTALL_DOCDIR}\")
")
install(CODE [[
  file(READ "${zelbor_unit_source}" zelbor_unit)
  string(REPLACE "/usr/bin/zelbor" "${CMAKE_INSTALL_PREFIX}/${zelbor_bindir}/zelbor"
         zelbor_unit "${zelbor_unit}")
  string(REPLACE "/usr/share/doc/zelbor/" "${CMAKE_INSTALL_PREFIX}/${zelbor_docdir}/"
         zelbor_unit "${zelbor_unit}")
  file(WRITE "${zelbor_unit_staged}" "${zelbor_unit}")
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${zelbor_docdir}" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${zelbor_unit_staged}")
]])

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelbor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "zelbor developers")
set(CPACK_PACKAGE_CONTACT "Seed 8f001bff maintainers <maintainers@users.noreply.c-seed-8f001bff.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small HTTP/1.x server that answers 418 with one page")
set(CPACK_PACKAGE_DESCRIPTION "\
zelbor serves plain HTTP/1.0 and HTTP/1.1 on one TCP port, on every local IPv4 and IPv6
address. Every request on a canonical path, whatever its method, is answered with status
418 (RFC 2324) and the bytes of zelbor.html, read anew from the working directory for
each request; other paths are redirected to their canonical form, and requests that
cannot be read get fixed refusals.
.
The package ships the server, its manual page, an example page and a hardened systemd
unit that runs it as an unprivileged dynamic user in /var/lib/zelbor.")
# The unit rewrite above must see the final prefix (/usr), not the staging directory.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")

include(CPack)
