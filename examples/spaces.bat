@echo off
rem A command in a folder whose name holds a space. No quote reaches the
rem command through -C"...", and -C"C:\my dir\job.cmd" would run C:\my.exe if
rem there were one. Change to the folder first, or use its short (8.3) name.
rem Set ZENTRAK to the program's path when it is not on PATH.
setlocal
if not defined ZENTRAK set ZENTRAK=Zentrak.exe
set folder=%TEMP%\my dir
mkdir "%folder%" 2>nul
> "%folder%\job.cmd" echo @echo the job ran

pushd "%folder%"
"%ZENTRAK%" -C"cmd /c job.cmd"
popd

for %%f in ("%folder%\job.cmd") do "%ZENTRAK%" -C"cmd /c %%~sf"
rmdir /s /q "%folder%"
