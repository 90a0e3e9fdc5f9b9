#!/bin/sh
# Reads a job's runs from the record (ZENTRAK_RECORD) with jq: its last five
# durations, its last run against the median of the ten before it, and its
# failed runs of the past week. durations.sh RECORD JOB
set -eu
record=$1
job=$2

echo "last durations (end, seconds):"
jq -r --arg job "$job" 'select(.name == $job)
  | select(.elapsed_seconds != null) | "\(.end) \(.elapsed_seconds)"' \
  "$record" | tail -n 5

echo "last run against the median of the ten before it:"
jq -s -c --arg job "$job" '[.[] | select(.name == $job)
  | .elapsed_seconds // empty] | {last: .[-1],
  median: (.[-11:-1] | sort | .[length / 2 | floor])}' "$record"

echo "failed runs of the past week:"
jq -c --arg job "$job" 'select(.name == $job
  and .end >= (now - 7 * 86400 | todate)
  and (.error != null or (.route == "command" and .exit_code != 0)))' \
  "$record"
