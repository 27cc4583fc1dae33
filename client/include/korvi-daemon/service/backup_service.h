// The daemon's service object: brings up, in a fixed order, everything the local request handlers
// and the worker threads rely on (environment, log files, both databases, device facts, stores,
// state record, cloud client, connection checks, handler table), acts on the system's session
// events, and takes it all down again. Local requests go from the request loop straight to the
// dispatcher whose table start-up fills.
//
// It owns three threads outside ThreadManager: the network-callback thread and the timestamp thread
// (started by Initialize) and the blocking-initialise thread (ParallelBlockingInitialize), which
// waits for the first sign-in when needed, loads the kernel extension and finally starts the workers.
//
// Thread-safety: Initialize, ParallelBlockingInitialize, Finalize, pollSystemEvents and
// detectConnectionAndLaunchAgentUI run on one thread (the main thread). The process holds one
// service: its stores and singletons are process-wide. Nothing here throws out of these calls:
// failures are logged and reported through the results.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

class BackupService {
 public:
  // The agent's version: 3.5.0 build "0685".
  static constexpr int kVersionMajor = 3;
  static constexpr int kVersionMinor = 5;
  static constexpr int kVersionPatch = 0;
  static constexpr const char* kBuild = "0685";

  // Initialises OpenSSL; starts nothing.
  BackupService();
  // Stops and joins the threads a failed or unfinished start left running (as Finalize does for
  // them); after Finalize there is nothing left to do.
  ~BackupService();
  BackupService(const BackupService&) = delete;
  BackupService& operator=(const BackupService&) = delete;

  // Start-up. Paths must be installed. 0; -1 when a step that start-up cannot do without fails, in
  // which case the threads already started have been joined again. A stored service stop code is no
  // failure: the service is then marked aborted with status 0xF000 and {"error": {"code": C}}.
  int Initialize();
  // libcurl connect-to entries ("HOST:PORT:TO-HOST:TO-PORT") for every cloud call, so that a test reaches its
  // stand-in under the service's real host names; before Initialize. None by default.
  void setConnectTo(std::vector<std::string> entries) { connectTo_ = std::move(entries); }
  // Every line of the daemon's log also goes to standard error, from its first line on; before
  // Initialize. Off by default.
  void setLogToStderr(bool on) { logToStderr_ = on; }
  // Starts the blocking-initialise thread; once per run, after Initialize returned 0.
  void ParallelBlockingInitialize();
  // Shutdown: aborts transfers, raises the stop flag (reason 1), stops the workers, joins the
  // timestamp, network-callback and blocking-initialise threads, cleans up snapshots and closes the
  // log and then the system database. Once the blocking-initialise thread has been told to stop it
  // starts no worker. Always 0. The caller removes the running file afterwards.
  int Finalize();
  // With no stored connection, opens the desktop app so that the user can sign in (log-in events).
  void detectConnectionAndLaunchAgentUI();
  // Acts on the log-out, screen-lock and log-in events that Platform::currentEventMonitor() reported
  // since the last call: the first two as backup triggers, a log-in as above. Makes the log folder of
  // a user newly at the console (korvi-daemon/utility/user_log_folder.h), and one that could not be
  // made again after kConsoleLogsRetrySeconds (steady clock) while that user stays. The request loop
  // calls it at the top of each turn.
  void pollSystemEvents();

  static constexpr long long kConsoleLogsRetrySeconds = 60;

 private:
  class Threads;

  // Initialize from the first step that runs beside the network-callback thread.
  int initializeAfterThreadsStart(const std::string& ws, const std::string& logFolder, const std::string& levelFile);
  // Makes the log folder of the user at the console: at once for a user who comes to it, and while that
  // fails again at most every kConsoleLogsRetrySeconds. The failure is logged once per user's stay.
  void prepareConsoleUserLogs();

  std::unique_ptr<Threads> threads_;
  std::vector<std::string> connectTo_;
  bool logToStderr_ = false;
  std::string logFolder_;
  long long consoleLogsMadeFor_ = -1;   // the console user whose log folder was made last, -1: none
  long long consoleLogsTriedFor_ = -1;  // the console user whose log folder was tried last, -1: none
  long long consoleLogsRetryAt_ = 0;    // when a failed try may be made again, steady seconds
};
