# The per-user installer (NSIS), built beside the zip from the zip's staged folder. makensis
# runs on Linux; without it the build stops with a clear message.
#   windows_installer(STAGE_FOLDER stage-target-file)
function(windows_installer stage_folder zip_file)
  find_program(WRENLET_MAKENSIS makensis REQUIRED)
  set(installer ${CMAKE_BINARY_DIR}/wrenlet_popup-${PROJECT_VERSION}-windows-x64-setup.exe)
  set(WRENLET_WINDOWS_INSTALLER ${installer} PARENT_SCOPE)

  # The asset files one by one, so that uninstalling removes exactly what was installed and
  # never a folder the user may have filled.
  file(GLOB_RECURSE assets RELATIVE ${CMAKE_SOURCE_DIR}/assets CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/assets/*)
  list(SORT assets)
  set(install_lines "")
  set(uninstall_lines "")
  set(folders "")
  foreach(asset IN LISTS assets)
    get_filename_component(folder "${asset}" DIRECTORY)
    string(REPLACE "/" "\\" asset_win "${asset}")
    set(target "$INSTDIR\\assets")
    if(folder)
      string(REPLACE "/" "\\" folder_win "${folder}")
      set(target "${target}\\${folder_win}")
    endif()
    string(APPEND install_lines "  SetOutPath \"${target}\"\n  File \"${stage_folder}/assets/${asset}\"\n")
    string(APPEND uninstall_lines "  Delete \"$INSTDIR\\assets\\${asset_win}\"\n")
    while(folder)
      list(APPEND folders "${folder}")
      get_filename_component(folder "${folder}" DIRECTORY)
    endwhile()
  endforeach()
  list(REMOVE_DUPLICATES folders)
  # Deepest first, so that each folder is empty by the time it is removed.
  list(SORT folders ORDER DESCENDING)
  foreach(folder IN LISTS folders)
    string(REPLACE "/" "\\" folder_win "${folder}")
    string(APPEND uninstall_lines "  RMDir \"$INSTDIR\\assets\\${folder_win}\"\n")
  endforeach()
  string(APPEND uninstall_lines "  RMDir \"$INSTDIR\\assets\"\n")
  set(files ${CMAKE_BINARY_DIR}/generated/installer_files.nsh)
  file(WRITE ${files} "!ifdef INSTALL_FILES\n${install_lines}!endif\n!ifdef UNINSTALL_FILES\n${uninstall_lines}!endif\n")

  set(publisher "${WRENLET_PUBLISHER}")
  # makensis runs the sign command on the uninstaller and on the installer it writes (%1).
  set(sign_define "")
  if(WRENLET_SIGN_COMMAND)
    string(REPLACE "{file}" "'%1'" sign_line "${WRENLET_SIGN_COMMAND}")
    set(sign_define "-DSIGN_COMMAND=sh -c \"${sign_line}\"")
  endif()
  add_custom_command(OUTPUT ${installer}
    COMMAND ${WRENLET_MAKENSIS} -V2 -NOCD
            -DVERSION=${PROJECT_VERSION} -DVERSION_QUAD=${PROJECT_VERSION}.0
            "-DPUBLISHER=${publisher}" -DICON=${CMAKE_SOURCE_DIR}/packaging/windows/wrenlet_popup.ico
            ${sign_define}
            -DSTAGE=${stage_folder} -DFILES=${files} -DOUTFILE=${installer}
            ${CMAKE_SOURCE_DIR}/packaging/windows/installer.nsi
    DEPENDS ${zip_file} ${CMAKE_SOURCE_DIR}/packaging/windows/installer.nsi
            ${CMAKE_SOURCE_DIR}/packaging/windows/installer_texts.nsh ${files}
            ${CMAKE_SOURCE_DIR}/packaging/windows/wrenlet_popup.ico
    COMMENT "Building wrenlet_popup-${PROJECT_VERSION}-windows-x64-setup.exe"
    VERBATIM)
  add_custom_target(windows_installer ALL DEPENDS ${installer})
endfunction()
