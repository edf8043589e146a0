// app/export_worker.h: running a conversation export off the UI thread, and
// the date bounds of the export window.
//
// The worker owns the job moved into it: it opens its own backup, message
// database and address book from the job's folder and password, and talks
// to the UI only through the job's channel (progress, then one result).
// Nothing waits for it; a worker still running when the program ends ends
// with the process.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qv/export_.h"
#include "qv/timestamp.h"

namespace qv::app {

// A "YYYY-MM-DD" text (surrounding White_Space ignored) read as a day of
// the computer's time zone: its first instant (00:00:00 local) for the
// start of a range, its last one (next local midnight less 1 ns) for the
// end, in UTC.  Nothing when the text is not exactly such a date, names no
// real day, or its wall-clock time is skipped or repeated by a clock change.
std::optional<Timestamp> parse_date_bound(std::string_view text, bool end);

// The worker's start routine: runs the job to its end.
void export_thread_main(export_::ExportJob job);

// Starts a detached worker thread with a 2 MiB stack running the job.
// Gives the system's message when no thread could be started; the job is
// then dropped, which closes its channel.
std::optional<std::string> start_export_worker(export_::ExportJob job);

}  // namespace qv::app
