# Run by CPack on the staged files, before it builds the package: adds the
# lintian overrides, which belong to the package and not to an install from
# source, and drops the .comment and .note sections from the stripped
# binary, as dh_strip does for Debian's own packages.
set(stage "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
if(NOT EXISTS "${stage}/bin/linetoss")
  message(FATAL_ERROR "linetoss is not staged at ${stage}/bin/linetoss")
endif()

# file(COPY), not file(INSTALL): the stage is already the full path, and
# file(INSTALL) would put CPack's DESTDIR in front of it once more.
set(overrides "${stage}/share/lintian/overrides")
file(COPY "${CPACK_LINETOSS_SOURCE_DIR}/packaging/lintian-overrides"
     DESTINATION "${overrides}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(RENAME "${overrides}/lintian-overrides" "${overrides}/linetoss")

if(CPACK_STRIP_FILES AND CPACK_LINETOSS_STRIP)
  execute_process(
    COMMAND "${CPACK_LINETOSS_STRIP}" --remove-section=.comment --remove-section=.note
            "${stage}/bin/linetoss"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "strip of ${stage}/bin/linetoss failed: ${status}")
  endif()
endif()
