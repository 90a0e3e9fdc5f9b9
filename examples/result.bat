@echo off
rem Times a command and ends with the command's own exit code, so that a
rem failing build still fails the CI job: Zentrak itself exits 0 whatever the
rem command did. 9009 means the command could not be started.
rem   cmd /c result.bat "cmd /c build.cmd"
rem Set ZENTRAK to the program's path when it is not on PATH.
setlocal
if not defined ZENTRAK set ZENTRAK=Zentrak.exe
set log=%TEMP%\zentrak-result-%RANDOM%.log

"%ZENTRAK%" -C%1 > "%log%"
type "%log%"
set code=9009
rem Zentrak writes its exit-code line after the command has ended, so the
rem last line that matches is that one.
for /f "tokens=7 delims=. " %%c in ('type "%log%" ^| find "Exit code of child process is "') do set code=%%c
del "%log%"
exit /b %code%
