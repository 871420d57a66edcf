; The Windows installer of Ferrox, Calibro and opcclient, built by makensis on Linux.
;   setup.exe [/S] [/D=FOLDER]     /S installs without questions; /D must come last
;   uninstall.exe [/S] [/UPGRADE]   /UPGRADE (given by a newer installer) keeps the settings
; The build passes VERSION, OUTFILE, the server's identity (CLSID, PROGID, VENDOR) and the
; paths of the files (FERROX_EXE, FERROX_PS_DLL, CALIBRO_EXE, OPCCLIENT_EXE, DICTIONARY,
; and DEMO_KOC when there is a demo configuration). EXTRA_FILE adds one more file, for tests.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!include "LogicLib.nsh"
!include "FileFunc.nsh"

!define PRODUCT "Ferrox"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Ferrox"
; The operator's settings: Ferrox opens this key and never creates it.
!define SETTINGS_KEY "SOFTWARE\KORVEX\Meridan"
!define CATID_OPCDAServer20 "{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}"
!define CATID_OPCDAServer30 "{CC603642-66D7-48F1-B69A-B625E73652D7}"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "${VENDOR}"
VIAddVersionKey "FileDescription" "${PRODUCT} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${VENDOR}"

Var settingsKeyOurs

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; A key without values, as the server creates its category keys.
!macro EmptyKeyIn ROOT PATH
  WriteRegStr ${ROOT} "${PATH}" "FerroxSetup" ""
  DeleteRegValue ${ROOT} "${PATH}" "FerroxSetup"
!macroend
!macro EmptyKey PATH
  !insertmacro EmptyKeyIn HKCR "${PATH}"
!macroend

; Ferrox takes one instance per machine: its files cannot be replaced while it runs.
!macro RefuseWhileRunning
  System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "FERROX.EXE") p .r0'
  ${If} $0 != 0
    System::Call 'kernel32::CloseHandle(p r0)'
    MessageBox MB_OK|MB_ICONSTOP "Ferrox is running. Close it, then start again." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
!macroend

; $R9: what COM runs for ferrox.exe in $INSTDIR, quoted when the path has a space, as the
; server writes it itself.
!macro LocalServerCommand UN
Function ${UN}LocalServerCommand
  Push $0
  Push $1
  StrCpy $R9 "$INSTDIR\ferrox.exe"
  StrCpy $0 0
  ${Do}
    StrCpy $1 $R9 1 $0
    ${If} $1 == ""
      ${Break}
    ${EndIf}
    ${If} $1 == " "
      StrCpy $R9 '"$R9"'
      ${Break}
    ${EndIf}
    IntOp $0 $0 + 1
  ${Loop}
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro LocalServerCommand ""
!insertmacro LocalServerCommand "un."

Function .onInit
  SetRegView 64
  !insertmacro RefuseWhileRunning
FunctionEnd

Function un.onInit
  SetRegView 64
  !insertmacro RefuseWhileRunning
FunctionEnd

; An earlier installation is taken away by its own uninstaller, wherever it is; the operator's
; settings stay, and stay the installation's own when the earlier one made them.
Function RemoveEarlier
  ReadRegDWORD $settingsKeyOurs HKLM "${UNINSTALL_KEY}" "SettingsKeyCreated"
  ReadRegStr $R0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $R0 == ""
  ${OrIfNot} ${FileExists} "$R0\uninstall.exe"
    Return
  ${EndIf}
  DetailPrint "Removing the installed version from $R0"
  ClearErrors
  ExecWait '"$R0\uninstall.exe" /S /UPGRADE _?=$R0' $R1
  ${If} ${Errors}
  ${OrIf} $R1 != 0
    MessageBox MB_OK|MB_ICONSTOP "The installed version in $R0 could not be removed." /SD IDOK
    SetErrorLevel 3
    Quit
  ${EndIf}
  ; Run in place, the uninstaller cannot delete itself.
  Delete "$R0\uninstall.exe"
  RMDir "$R0"
FunctionEnd

Section "Ferrox"
  SetShellVarContext all
  Call RemoveEarlier

  SetOutPath "$INSTDIR"
  File "/oname=ferrox.exe" "${FERROX_EXE}"
  File "/oname=ferrox_ps.dll" "${FERROX_PS_DLL}"
  File "/oname=calibro.exe" "${CALIBRO_EXE}"
  File "/oname=opcclient.exe" "${OPCCLIENT_EXE}"
  File "/oname=ru-RU.en.kdict" "${DICTIONARY}"
!ifdef DEMO_KOC
  File "/oname=demo.koc" "${DEMO_KOC}"
!endif
!ifdef EXTRA_FILE
  File "/oname=${EXTRA_NAME}" "${EXTRA_FILE}"
!endif
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The proxy/stub serves only the interfaces that no other proxy/stub serves yet.
  ClearErrors
  RegDLL "$INSTDIR\ferrox_ps.dll"
  ${If} ${Errors}
    MessageBox MB_OK|MB_ICONSTOP "ferrox_ps.dll could not be registered." /SD IDOK
    SetErrorLevel 4
    Quit
  ${EndIf}

  ; The server's registration, the same entries as Ferrox writes at every start.
  Call LocalServerCommand
  WriteRegStr HKCR "${PROGID}" "" "${PROGID}"
  WriteRegStr HKCR "${PROGID}\CLSID" "" "${CLSID}"
  WriteRegStr HKCR "${PROGID}\OPC\Vendor" "" "${VENDOR}"
  WriteRegStr HKCR "CLSID\${CLSID}" "" "${PROGID}"
  WriteRegStr HKCR "CLSID\${CLSID}" "AppID" "${CLSID}"
  WriteRegStr HKCR "CLSID\${CLSID}\ProgID" "" "${PROGID}"
  WriteRegStr HKCR "CLSID\${CLSID}\LocalServer32" "" "$R9"
  !insertmacro EmptyKey "CLSID\${CLSID}\Implemented Categories\${CATID_OPCDAServer20}"
  !insertmacro EmptyKey "CLSID\${CLSID}\Implemented Categories\${CATID_OPCDAServer30}"
  WriteRegStr HKCR "AppId\${CLSID}" "" "${PROGID}"
  WriteRegStr HKCR "AppId\ferrox.exe" "AppID" "${CLSID}"

  ClearErrors
  EnumRegKey $0 HKLM "${SETTINGS_KEY}" 0
  ${If} ${Errors}
    !insertmacro EmptyKeyIn HKLM "${SETTINGS_KEY}"
    StrCpy $settingsKeyOurs 1
  ${EndIf}

  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}\Ferrox.lnk" "$INSTDIR\ferrox.exe"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}\Calibro.lnk" "$INSTDIR\calibro.exe"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}\Uninstall Ferrox.lnk" "$INSTDIR\uninstall.exe"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${VENDOR}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\ferrox.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${If} $settingsKeyOurs == 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "SettingsKeyCreated" 1
  ${EndIf}
SectionEnd

Section "Uninstall"
  SetShellVarContext all

  ; The server's entries go when they still name this installation: a Ferrox started from
  ; another folder since then has registered itself and keeps its entries.
  Call un.LocalServerCommand
  ReadRegStr $0 HKCR "CLSID\${CLSID}\LocalServer32" ""
  ${If} $0 == $R9
    DeleteRegKey HKCR "CLSID\${CLSID}"
    DeleteRegKey HKCR "${PROGID}"
    DeleteRegKey HKCR "AppId\${CLSID}"
    ReadRegStr $1 HKCR "AppId\ferrox.exe" "AppID"
    ${If} $1 == "${CLSID}"
      DeleteRegKey HKCR "AppId\ferrox.exe"
    ${EndIf}
  ${EndIf}

  ; Removes only the entries that name our proxy/stub.
  UnRegDLL "$INSTDIR\ferrox_ps.dll"

  Delete "$INSTDIR\ferrox.exe"
  Delete "$INSTDIR\ferrox_ps.dll"
  Delete "$INSTDIR\calibro.exe"
  Delete "$INSTDIR\opcclient.exe"
  Delete "$INSTDIR\ru-RU.en.kdict"
!ifdef DEMO_KOC
  Delete "$INSTDIR\demo.koc"
!endif
!ifdef EXTRA_FILE
  Delete "$INSTDIR\${EXTRA_NAME}"
!endif
  Delete "$INSTDIR\uninstall.exe"
  ; Files the operator saved there stay, and so does the folder then.
  RMDir "$INSTDIR"

  Delete "$SMPROGRAMS\${PRODUCT}\Ferrox.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\Calibro.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\Uninstall Ferrox.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"

  ; The settings key goes with the installation that made it, unless a newer one takes over.
  ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "SettingsKeyCreated"
  ${GetParameters} $1
  ClearErrors
  ${GetOptions} $1 "/UPGRADE" $2
  ${If} $0 == 1
  ${AndIf} ${Errors}
    DeleteRegKey HKLM "${SETTINGS_KEY}"
    DeleteRegKey /ifempty HKLM "SOFTWARE\KORVEX"
  ${EndIf}

  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
