# Per-generator settings, read by cpack for each generator in turn.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  # The updatable install: the tree one version folder holds (bin/lumedrix, share/...), no top folder.
  set(CPACK_PACKAGING_INSTALL_PREFIX "")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_ARCHIVE_FILE_NAME "lumedrix-${CPACK_PACKAGE_VERSION}-linux-x86_64")
  set(CPACK_PACKAGE_FILE_NAME "lumedrix-${CPACK_PACKAGE_VERSION}-linux-x86_64")
endif()
