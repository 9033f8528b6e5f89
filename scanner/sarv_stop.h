// Stopping a scan from outside: SIGINT and SIGTERM ask every worker to end its address, leave
// its group, close its capture and its snapshots, and end, instead of killing the process with
// hundreds of captures open (the kernel then tears them down one by one, tens of seconds).
#pragma once

// Installs the handlers of SIGINT and SIGTERM. A second signal of the same kind gets the default
// action again, so that a scan that does not stop can still be killed from the keyboard. False,
// with errno, when they cannot be installed.
bool sarv_stop_install();

// The number of the first signal received, or 0. Safe from any thread.
int sarv_stop_signal();

// A descriptor that becomes readable, and stays so, when a stop is asked for: workers poll it
// beside their capture and during their pause. -1 before sarv_stop_install.
int sarv_stop_fd();

// The exit status of an interrupted run, as a shell reports a process ended by the signal.
inline int sarv_stop_status(int signal_number) { return 128 + signal_number; }
