// Hands a timed run to the programs that read it: the record (JSON Lines)
// and the Prometheus textfile, as the environment asks. Without the
// variables it does nothing at all.
#pragma once

#include "RecordText.h"

//   ZENTRAK_RECORD=FILE        appends one line to FILE
//   ZENTRAK_TEXTFILE_DIR=DIR   replaces DIR/zentrak_NAME.prom, with
//   ZENTRAK_JOB=NAME           NAME also the record's "name"
// Called once, after the console report. A file that cannot be written gets
// one line on standard error, "Cannot write the record to FILE: TEXT", and
// nothing else changes.
void ReportResult(TimingResult result);
