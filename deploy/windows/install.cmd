@echo off
rem Install command of the Intune Win32 app and of the Configuration Manager deployment type:
rem   install.cmd
rem Keeps the updater in %ProgramData%\KX28T (where the detection rule runs it with /check), runs
rem it unattended with its log there, and ends with its exit status (return codes: README, exit
rem statuses for deployment tools).
set "KX28T=%ProgramData%\KX28T"
if not exist "%KX28T%" mkdir "%KX28T%"
copy /y "%~dp0kx28t-update.exe" "%KX28T%\kx28t-update.exe" >nul || exit /b 1
"%KX28T%\kx28t-update.exe" /quiet /log "%KX28T%\update.log"
exit /b %ERRORLEVEL%
