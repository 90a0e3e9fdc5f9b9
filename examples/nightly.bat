@echo off
rem A nightly job timed with Zentrak: a start mark before the work, a lap time
rem after each step, one step timed on its own, and the mark cleared at the end.
rem Set ZENTRAK to the program's path when it is not on PATH.
if not defined ZENTRAK set ZENTRAK=Zentrak.exe

"%ZENTRAK%" -clear
"%ZENTRAK%" -start
echo step 1: preparing
"%ZENTRAK%" -stop
echo step 2: building
"%ZENTRAK%" -stop
"%ZENTRAK%" -C"cmd /c echo step 3: packing"

rem A mistyped command is the one thing Zentrak fails on.
"%ZENTRAK%" -Stop
echo a bad argument gives status %ERRORLEVEL%

"%ZENTRAK%" -clear
