; The per-user Windows installer of Tarvio Printer: no administrator rights, the
; program in the user's own programs folder, a Start-menu entry and an
; uninstaller. Built by the Windows tree (makensis from Debian's nsis) with:
;   -DPRODUCT="Tarvio Printer" -DIDENTIFIER=com.tarvio.cloud.print
;   -DVERSION=1.0.9 -DPROGRAM=<tarvio-printer.exe> -DOUTFILE=<setup.exe>
;   [-DLOADER=<WebView2Loader.dll>] [-DICON=<icon.ico>]
;
; The program's updater starts it as
;   setup.exe /P /R /UPDATE /ARGS <the program's arguments>
;   /P       passive: the progress only, no question asked
;   /R       start the program again when done, with the arguments after /ARGS
;   /UPDATE  an update of the installed copy: into its folder, once it has ended
;   /ARGS    everything after it is the program's command line, as it stands
; NSIS's own /S (silent) and /D=<folder> (last) work as usual.
; The user's data (agent.db, the window state) and the log are the program's,
; not the installer's: neither an update nor the uninstaller touches them.

; The program is x86-64 only, and so is its installer.
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!ifndef PRODUCT | IDENTIFIER | VERSION | PROGRAM | OUTFILE
!error "PRODUCT, IDENTIFIER, VERSION, PROGRAM and OUTFILE must be defined"
!endif

!define EXE "tarvio-printer.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${IDENTIFIER}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define APPROVED_KEY "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
; How long an update waits for the program that started it to end (in steps of
; half a second): it ends right after starting the installer.
!define WAIT_STEPS 120

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
AllowSkipFiles off
ShowInstDetails nevershow
ShowUninstDetails nevershow
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PRODUCT}"

!ifdef ICON
!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!endif
!define MUI_ABORTWARNING

Var Passive   ; 1 with /P
Var Restart   ; 1 with /R
Var Update    ; 1 with /UPDATE
Var AppArgs   ; what follows /ARGS

!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipUnlessAsked
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipUnlessAsked
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION StartProgram
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; Our options come before /ARGS, each a word of its own; after it, the rest of the
; command line is the program's and is passed on untouched (its quotes too).
Function ReadOptions
    ${GetParameters} $R0
    StrLen $R2 $R0
    StrCpy $R1 0
    next_word:
        IntCmp $R1 $R2 done 0 done
        StrCpy $R3 $R0 1 $R1
        ${If} $R3 == " "
        ${OrIf} $R3 == "$\t"
            IntOp $R1 $R1 + 1
            Goto next_word
        ${EndIf}
        StrCpy $R4 $R1
    word_end:
        IntCmp $R4 $R2 word_done 0 word_done
        StrCpy $R3 $R0 1 $R4
        StrCmp $R3 " " word_done
        StrCmp $R3 "$\t" word_done
        IntOp $R4 $R4 + 1
        Goto word_end
    word_done:
        IntOp $R5 $R4 - $R1
        StrCpy $R3 $R0 $R5 $R1
        StrCpy $R1 $R4
        ${If} $R3 == "/P"
            StrCpy $Passive 1
        ${ElseIf} $R3 == "/R"
            StrCpy $Restart 1
        ${ElseIf} $R3 == "/UPDATE"
            StrCpy $Update 1
        ${ElseIf} $R3 == "/ARGS"
            IntOp $R1 $R1 + 1
            StrCpy $AppArgs $R0 "" $R1
            Goto done
        ${EndIf}
        Goto next_word
    done:
FunctionEnd

Function .onInit
    StrCpy $Passive 0
    StrCpy $Restart 0
    StrCpy $Update 0
    StrCpy $AppArgs ""
    Call ReadOptions
    ; An update goes where the installed copy is, even when the program's own
    ; arguments end in something that NSIS takes for /D=.
    ${If} $Update == 1
        ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
        ${If} $0 != ""
            StrCpy $INSTDIR $0
        ${EndIf}
    ${EndIf}
FunctionEnd

; Passive and update runs ask nothing: the folder is the installed one (or the
; default) and the finish page is left out.
Function SkipUnlessAsked
    ${If} $Passive == 1
    ${OrIf} $Update == 1
        Abort
    ${EndIf}
FunctionEnd

Function StartProgram
    Exec '"$INSTDIR\${EXE}" $AppArgs'
FunctionEnd

; A running program cannot be replaced. An update's program ends right after it
; has started the installer: wait for it. Otherwise, or when it does not end,
; the user is asked to close it (a silent run gives up).
!macro WAIT_FOR_PROGRAM un
Function ${un}WaitForProgram
    StrCpy $R0 0
    try:
        IfFileExists "$INSTDIR\${EXE}" 0 free
        ClearErrors
        FileOpen $R1 "$INSTDIR\${EXE}" a
        IfErrors 0 opened
        IntOp $R0 $R0 + 1
        ${If} $Update == 1
        ${AndIf} $R0 < ${WAIT_STEPS}
            ${If} $R0 == 1
                DetailPrint "Waiting for ${PRODUCT} to close..."
            ${EndIf}
            Sleep 500
            Goto try
        ${EndIf}
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
            "${PRODUCT} is running. Close it, then choose Retry." /SD IDCANCEL IDRETRY try
        Abort "${PRODUCT} is running."
    opened:
        FileClose $R1
    free:
FunctionEnd
!macroend
!insertmacro WAIT_FOR_PROGRAM ""
!insertmacro WAIT_FOR_PROGRAM "un."

Section "Install"
    ${If} $Passive == 1
        SetAutoClose true
    ${EndIf}
    SetOutPath "$INSTDIR"
    Call WaitForProgram
    SetOverwrite on
    File "/oname=${EXE}" "${PROGRAM}"
!ifdef LOADER
    File "/oname=WebView2Loader.dll" "${LOADER}"
!endif
    WriteUninstaller "$INSTDIR\${UNINSTALLER}"

    SetShellVarContext current
    CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}"

    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

    ${If} $Restart == 1
        Call StartProgram
    ${EndIf}
SectionEnd

Function un.onInit
    StrCpy $Update 0
FunctionEnd

; The program's files only: the folder goes when nothing else is left in it.
Section "Uninstall"
    Call un.WaitForProgram
    Delete "$INSTDIR\${EXE}"
    Delete "$INSTDIR\WebView2Loader.dll"
    Delete "$INSTDIR\${EXE}.installed-version"
    Delete "$INSTDIR\${UNINSTALLER}"
    RMDir "$INSTDIR"

    SetShellVarContext current
    Delete "$SMPROGRAMS\${PRODUCT}.lnk"
    ; Start at login points at the program that is gone.
    DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
    DeleteRegValue HKCU "${APPROVED_KEY}" "${PRODUCT}"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
