// The kernel's diagnostic line log. Lines go to the system log (standard error here); a test may read them
// instead through a sink, installed before the threads that log start and removed after they end.
#pragma once

void IOLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Receives each formatted line instead of the system log; nullptr puts the system log back.
void setIOLogSinkForTesting(void (*sink)(const char* line));
