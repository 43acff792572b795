; The per-user installer: no administrator rights, one folder under %LOCALAPPDATA%\Programs, a
; Start menu shortcut and an entry in "Installed apps". Settings and the plays waiting to be sent
; live in %APPDATA%\wrenlet_popup and are never touched here.
;
; Built by CMake (makensis runs on Linux); it passes:
;   VERSION, VERSION_QUAD, PUBLISHER, ICON, STAGE (the folder with the files to install),
;   FILES (an include with the File and Delete lines for the assets), OUTFILE.

; A 64-bit installer for a 64-bit program: it also runs where no 32-bit support is installed.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!define APP_NAME "Wrenlet Popup"
!define APP_EXE "wrenlet_popup.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\WrenletPopup"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "WrenletPopup"
; The running program's hidden main window: asked to close, the program ends as after "Exit".
!define MAIN_WINDOW_CLASS "WrenletPopupMainWindowClass"

Name "${APP_NAME}"
OutFile "${OUTFILE}"
!ifdef SIGN_COMMAND
  ; Signed as they are written: the uninstaller inside, then the installer itself.
  !uninstfinalize `${SIGN_COMMAND}`
  !finalize `${SIGN_COMMAND}`
!endif
InstallDir "$LOCALAPPDATA\Programs\${APP_NAME}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${APP_NAME} ${VERSION}"

VIProductVersion "${VERSION_QUAD}"
VIAddVersionKey "ProductName" "${APP_NAME}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${APP_NAME} Setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

!define MUI_WELCOMEPAGE_TEXT "$(welcome_text)"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "$(run_text)"
!define MUI_FINISHPAGE_RUN_FUNCTION StartProgram
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!define MUI_FINISHPAGE_TEXT "$(removed_text)"
!insertmacro MUI_UNPAGE_FINISH

; The first is the default; the one of the system's language is chosen when there is one.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Russian"
!include "${__FILEDIR__}/installer_texts.nsh"

; 1 once a running copy was closed for this install.
Var ClosedRunning

; Starts the installed program through the shell rather than as our child: it then runs as the
; signed-in user (unelevated even when this installer was run as administrator), and whoever
; waits for the installer to end (an update script's Start-Process -Wait) does not wait for the
; program too.
Function StartProgram
  Exec '"$WINDIR\explorer.exe" "$INSTDIR\${APP_EXE}"'
FunctionEnd

; Ends a running copy: its files cannot be replaced or removed while it runs.
!macro CLOSE_RUNNING_COPY un
Function ${un}CloseRunningCopy
  StrCpy $ClosedRunning 0
  retry:
  FindWindow $0 "${MAIN_WINDOW_CLASS}"
  ${If} $0 = 0
    Return
  ${EndIf}
  StrCpy $ClosedRunning 1
  DetailPrint "$(closing_text)"
  SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=5000
  StrCpy $1 0
  ${Do}
    Sleep 200
    IntOp $1 $1 + 1
    FindWindow $0 "${MAIN_WINDOW_CLASS}"
    ${If} $0 = 0
    ${OrIf} $1 >= 50
      ${ExitDo}
    ${EndIf}
  ${Loop}
  ${If} $0 <> 0
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(still_running_text)" /SD IDCANCEL IDRETRY retry
    Abort "${APP_NAME} is still running."
  ${EndIf}
  ; The window goes as the process ends; give the system a moment to release the files.
  Sleep 500
FunctionEnd
!macroend
!insertmacro CLOSE_RUNNING_COPY ""
!insertmacro CLOSE_RUNNING_COPY "un."

Section "Install"
  SetShellVarContext current
  Call CloseRunningCopy

  SetOutPath "$INSTDIR"
  File "${STAGE}/${APP_EXE}"
  File "${STAGE}/README.txt"
  !define INSTALL_FILES
  !include "${FILES}"
  !undef INSTALL_FILES
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${APP_NAME}.lnk" "$INSTDIR\${APP_EXE}" "" "$INSTDIR\${APP_EXE}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${APP_EXE}",0'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"

  ; A silent upgrade (an update tool, a script) starts the new copy in place of the one it
  ; closed, as this same user, unless told not to with /NORESTART. An interactive install
  ; offers it on its last page instead.
  ${If} ${Silent}
  ${AndIf} $ClosedRunning = 1
    ${GetParameters} $R0
    ClearErrors
    ${GetOptions} $R0 "/NORESTART" $R1
    ${If} ${Errors}
      DetailPrint "$(starting_text)"
      Call StartProgram
    ${EndIf}
  ${EndIf}
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Call un.CloseRunningCopy

  ; Autostart goes only when it starts this copy; one that starts another copy is the user's.
  ReadRegStr $0 HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${If} $0 == '"$INSTDIR\${APP_EXE}"'
    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${EndIf}

  Delete "$SMPROGRAMS\${APP_NAME}.lnk"
  Delete "$INSTDIR\${APP_EXE}"
  Delete "$INSTDIR\README.txt"
  !define UNINSTALL_FILES
  !include "${FILES}"
  !undef UNINSTALL_FILES
  Delete "$INSTDIR\uninstall.exe"
  ; Only empty folders go: whatever else the user put there stays.
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
