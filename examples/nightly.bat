@echo off
rem A nightly job timed with Zentrak: a start mark before the work, after each
rem step the time since that mark (so far, not the step's own), one step timed
rem on its own, and the mark cleared at the end. The first -clear only starts
rem from a clean store: leave it out where other jobs may be timing.
rem Set ZENTRAK to the program's path when it is not on PATH.
rem
rem The line after each step that can fail ends the job with its status.
rem Time the whole job with ZENTRAK_EXIT=command on the outer call, as the
rem recipes do: the job's status is then what that call publishes, and its
rem inner -C steps, which inherit the variable, fail with their command.
if not defined ZENTRAK set ZENTRAK=Zentrak.exe

"%ZENTRAK%" -clear
"%ZENTRAK%" -start
if %ERRORLEVEL% neq 0 exit /b %ERRORLEVEL%
echo step 1: preparing
"%ZENTRAK%" -stop
if %ERRORLEVEL% neq 0 exit /b %ERRORLEVEL%
echo step 2: building
"%ZENTRAK%" -stop
if %ERRORLEVEL% neq 0 exit /b %ERRORLEVEL%
"%ZENTRAK%" -C"cmd /c echo step 3: packing"
if %ERRORLEVEL% neq 0 exit /b %ERRORLEVEL%

rem A mistyped command is the one thing Zentrak fails on.
"%ZENTRAK%" -Stop
echo a bad argument gives status %ERRORLEVEL%

"%ZENTRAK%" -clear
