#!/bin/sh
# Reads a job's runs from the record (ZENTRAK_RECORD) with jq: its last five
# durations, its last run against the median of the ten before it, and its
# failed runs of the past week. durations.sh RECORD JOB
# Each line is read on its own (-R, fromjson?): a line that a killed writer
# cut short is skipped, not taken for the end of the record.
set -eu
record=$1
job=$2

echo "last durations (end, seconds):"
jq -n -R -r --arg job "$job" '[inputs | fromjson? | select(.name == $job)
  | select(.elapsed_seconds != null)] | .[-5:][]
  | "\(.end) \(.elapsed_seconds)"' "$record"

echo "last run against the median of the ten before it:"
jq -n -R -c --arg job "$job" '[inputs | fromjson? | select(.name == $job)
  | .elapsed_seconds // empty] | {last: .[-1],
  median: (.[-11:-1] | sort | .[length / 2 | floor])}' "$record"

echo "failed runs of the past week:"
jq -R -c --arg job "$job" 'fromjson? | select(.name == $job
  and .end >= (now - 7 * 86400 | todate)
  and (.error != null or (.route == "command" and .exit_code != 0)))' \
  "$record"
