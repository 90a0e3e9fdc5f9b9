#!/bin/sh
# Tells whether the start mark was set before the system last started, or
# more than 24 days ago: -stop would then print a wrong time (a believable
# one, even), since the tick count starts again at each start of the system
# and wraps after 49.7 days. The mark's file keeps the wall-clock time at
# which -start wrote it; /proc/stat names the time the system started.
# The store is where zentrak keeps it: XDG_STATE_HOME or HOME when absolute,
# else the home that /etc/passwd gives the account.
home=${HOME:-}
case $home in /*) ;; *) home=$(awk -F: -v uid="$(id -u)" \
  '$1 !~ /^#/ && $3 == uid { print $6; exit }' /etc/passwd) ;; esac
case ${XDG_STATE_HOME:-} in
  /*) state=$XDG_STATE_HOME ;;
  *) state=$home/.local/state ;;
esac
mark=$state/zentrak/Software/Varlo_Zentrak/tickcount
booted=$(awk '/^btime/ { print $2 }' /proc/stat)

if [ ! -f "$mark" ]; then
  echo "no start mark"
elif [ -z "$(find "$mark" -newermt "@$booted")" ]; then
  echo "the start mark is from before the last start of the system"
elif [ -n "$(find "$mark" -mmin +$((24 * 24 * 60)))" ]; then
  echo "the start mark is more than 24 days old"
else
  echo "the start mark is good"
fi
