// The daemon's own evidence of when it was alive and of what happened to the Mac: the timestamp
// file its thread appends a tick to every three seconds, the system log around the boot and around
// the last tick after an abnormal end, and the reboot check against the stored boot time.
//
// The timestamp thread is the only writer of the timestamp files; the dump reads them on the main
// thread before that thread starts. Nothing here throws; every failure is logged and contained.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <string>

// A tick every three seconds; the file holds at most 30 days of ticks and keeps the newest 15 days
// when it is full.
inline constexpr uint32_t kTimestampTickSeconds = 3;
inline constexpr int64_t kTimestampFullRecords = 864000;
inline constexpr int64_t kTimestampKeptRecords = 432000;
// The timestamp file's name in the log folder.
inline constexpr const char* kTimestampFileName = "timestamp";

// The timestamp thread's body: appends the low 32 bits of the Unix time, little-endian, to
// `logFolder`/timestamp after each three seconds (time seam) until `stop` is ready; rotates the file
// when full. Ends early when the file cannot be examined or rotated.
void runTimestampThread(std::string logFolder, std::shared_future<void> stop);

// Writes the system log around the boot (boot ± 15 s) and around the last recorded tick (t − 5 …
// t + 25) into `logFolder`/timestamp_log, a gzip tar holding "timestamp_log.txt". A window whose
// time is unknown is left out.
void dumpLogAccordingToTimeStampFile(const std::string& logFolder);

// Compares the boot time with the stored "last_boot_time" and calls `raiseSystemStartup` (the
// system-startup trigger; 0 on success) once per reboot. 0, or -1 after logging; the stored time
// moves only when the trigger succeeded, so a failed one is raised again at the next start.
int checkSystemStartup(const std::function<int()>& raiseSystemStartup);

// The health check: writes the shutdown cause, power settings, hardware and daemon crash traces into
// the daemon log (seven fixed commands), and records the local activity log "kernel panic detected"
// once for each panic report newer than "last_panic_timestamp", which then moves to it.
void checkCrashAndRebootReason();
// The panic part of the health check over the reports folder `folder`.
void reportNewPanics(const std::string& folder);

// The time of a panic report: the "timestamp" of its first line read as the Mac's local time
// ("2024-01-31 10:20:30.00 +0100": the zone is not applied). 0, or -1 after logging.
int getPanicFileTimeStamp(const std::string& path, int64_t& timestamp);
