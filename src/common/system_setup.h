#pragma once

// Raises the core-dump and open-file limits, ignores SIGHUP and installs crashHandler for SIGSEGV
// and SIGABRT.
void systemSetup();

// Writes a stack report (each frame resolved by addr2line) to "crash.<pid>" beside the executable
// and to stderr, then lets the signal end the process. Only async-signal-safe calls.
void crashHandler(int sig);

// Runs the service as a child of a watchdog parent that restarts it 3 s after it ends; returns only
// in a child, with restart_flag false in every restarted one. SIGINT to the parent ends both.
void startDaemon(bool& restart_flag);
