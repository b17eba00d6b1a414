# Run by cpack before it builds the .deb: adds the files that only the
# package carries, the copyright file, the Debian changelog (compressed the
# way dpkg tools expect: gzip -9n) and the lintian overrides. file(COPY_FILE)
# because file(INSTALL) would put DESTDIR, which cpack still has set, in
# front of the paths.
set(src "${CPACK_FERROWIRE_DEBIAN_DIR}")
set(usr "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${usr}/share/doc/ferrowire")
set(overrides "${usr}/share/lintian/overrides")
file(MAKE_DIRECTORY "${doc}" "${overrides}")
file(COPY_FILE "${src}/copyright" "${doc}/copyright")
execute_process(COMMAND gzip -9n -c "${src}/changelog"
                OUTPUT_FILE "${doc}/changelog.Debian.gz" COMMAND_ERROR_IS_FATAL ANY)
file(COPY_FILE "${src}/lintian-overrides" "${overrides}/ferrowire")
file(CHMOD "${doc}/copyright" "${doc}/changelog.Debian.gz" "${overrides}/ferrowire"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
