# InstallRecord.cmake - run by the install twice, first and last: keeps in
# the build directory a record of what every install from this build wrote,
# which `make uninstall` removes. CMake's own install_manifest.txt holds
# only the files of the latest install, without DESTDIR, and no directory.
#
#   KELVORN_RECORD_PHASE  begin: adds to installed_dirs.txt each destination
#                         directory (and parent) that does not exist yet,
#                         that is, every directory this install makes
#                         end: adds to installed_files.txt every file this
#                         install wrote
#   KELVORN_RECORD_DIR    the build directory, where both files live
#   KELVORN_INSTALL_DIRS  the destination directories (relative to the
#                         prefix, or absolute)
# Paths are recorded as written, DESTDIR included, one per line.

if(KELVORN_RECORD_PHASE STREQUAL "begin")
  set(made "")
  foreach(destination IN LISTS KELVORN_INSTALL_DIRS)
    if(IS_ABSOLUTE "${destination}")
      set(dir "$ENV{DESTDIR}${destination}")
    else()
      set(dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${destination}")
    endif()
    # The directory and every parent the install will have to make.
    while(NOT dir STREQUAL "" AND NOT dir STREQUAL "/" AND NOT EXISTS "${dir}")
      string(APPEND made "${dir}\n")
      get_filename_component(dir "${dir}" DIRECTORY)
    endwhile()
  endforeach()
  file(APPEND "${KELVORN_RECORD_DIR}/installed_dirs.txt" "${made}")
elseif(KELVORN_RECORD_PHASE STREQUAL "end")
  set(written "")
  foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    string(APPEND written "$ENV{DESTDIR}${file}\n")
  endforeach()
  file(APPEND "${KELVORN_RECORD_DIR}/installed_files.txt" "${written}")
endif()
