@echo off
rem A nightly job timed with Zentrak: a start mark before the work, after each
rem step the time since that mark (so far, not the step's own), one step timed
rem on its own, and the mark cleared at the end. The first -clear only starts
rem from a clean store: leave it out where other jobs may be timing.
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
