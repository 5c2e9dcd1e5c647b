@echo off
rem Install command of the Intune Win32 app and of the Configuration Manager deployment type:
rem   install.cmd
rem Puts the updater of this release (@PROJECT_VERSION@, firmware @KX28T_FIRMWARE_REVISION@) in a folder
rem of its own, "Program Files\KX28T\@PROJECT_VERSION@", where only administrators can write and where
rem this release's detection rule runs it with /check; runs it unattended with its log in
rem "Program Files\KX28T\update.log" and ends with its exit status (return codes: README, exit
rem statuses for deployment tools). "Program Files" is the system's own folder, the same for a 32-bit
rem and a 64-bit cmd (ProgramW6432; ProgramFiles where that is not set: 32-bit Windows).
rem The program is copied beside the one already there and then put in its place: when it cannot
rem replace it, a run of it holds it (the detection rule, or an earlier install still running) and the
rem install ends with 1618, which deployment tools retry later; any other failure to copy ends it
rem with 1.
rem Only "if errorlevel" decides: some cmd implementations run the right side of "||" after success.
setlocal
set "KX28T=%ProgramW6432%"
if not defined KX28T set "KX28T=%ProgramFiles%"
set "KX28T=%KX28T%\KX28T"
set "RELEASE=%KX28T%\@PROJECT_VERSION@"
if not exist "%RELEASE%\" mkdir "%RELEASE%" >nul 2>&1
if not exist "%RELEASE%\" exit /b 1
copy /y "%~dp0kx28t-update.exe" "%RELEASE%\kx28t-update.exe.new" >nul 2>&1
if errorlevel 1 goto copy_failed
move /y "%RELEASE%\kx28t-update.exe.new" "%RELEASE%\kx28t-update.exe" >nul 2>&1
if errorlevel 1 goto in_use
"%RELEASE%\kx28t-update.exe" /quiet /log "%KX28T%\update.log"
exit /b %ERRORLEVEL%

:copy_failed
del /f /q "%RELEASE%\kx28t-update.exe.new" >nul 2>&1
exit /b 1

:in_use
del /f /q "%RELEASE%\kx28t-update.exe.new" >nul 2>&1
exit /b 1618
