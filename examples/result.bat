@echo off
rem Times a command and ends with the command's own exit code, so that a
rem failing build still fails the CI job: ZENTRAK_EXIT=command asks Zentrak
rem for it (9009 when the command could not be started).
rem   cmd /c result.bat "cmd /c build.cmd"
rem Set ZENTRAK to the program's path when it is not on PATH.
setlocal
if not defined ZENTRAK set ZENTRAK=Zentrak.exe

set ZENTRAK_EXIT=command
"%ZENTRAK%" -C%1
exit /b %ERRORLEVEL%
