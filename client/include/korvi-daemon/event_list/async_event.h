// The daemon's in-memory queue of asynchronous jobs (long poll, pulls, task updates, reports and
// the other types the handler factory knows). Nothing is stored: after a restart the service
// core seeds the periodic jobs again. The list also keeps the server event ids it has seen and
// those whose jobs finished, for the done-event report.
//
// Thread-safe: one non-recursive mutex guards both lists, both id sets and the next id; every
// public operation holds it throughout and none throws. Adding and removing wake the done-event
// reporter while holding it; that only signals a condition.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <string>

#include <json/value.h>

// One asynchronous job, a plain value copied in and out of the list.
struct AsyncEvent {
  uint64_t id = 0;               // the list's number, given when added
  uint64_t server_event_id = 0;  // the server event it answers; 0 for the daemon's own jobs
  uint64_t policy_id = 0;
  uint64_t version_id = 0;
  uint32_t next_retry_time = 0;  // Unix seconds; 0 = at once
  uint32_t create_time = 0;      // Unix seconds, set when added
  std::string type;              // chooses the handler
  bool unique = false;           // while listed, no further event of its type is accepted
  Json::Value data;              // what the handler reads
  int32_t backoff_times = 0;     // hand-backs with a back-off delay, counted by the workers
  int32_t redo_reason = 0;       // 1: handed back because the connection was lost

  // "id: 1, type: t, create_time: ..., redo_reason: 0"; the data is left out.
  std::string toString() const;
};

class AsyncEventList {
 public:
  // The process-wide list, created empty on first use.
  static AsyncEventList& getInstance();

  AsyncEventList() = default;
  AsyncEventList(const AsyncEventList&) = delete;
  AsyncEventList& operator=(const AsyncEventList&) = delete;

  // Accepts the event (new id, also in the caller's object; create time now) or refuses a known
  // server event or a duplicate of a listed unique event of the same type.
  void addEvent(AsyncEvent& event);
  // Moves the first takeable idle event to the running list and copies it out (retry time 0).
  bool getNextEvent(AsyncEvent& event);
  // When a running event has the argument's id: the argument, due `seconds` from now, goes back
  // to the end of the idle list.
  void returnEvent(AsyncEvent& event, unsigned int seconds);
  // Hands back an event that waits for the connection: not taken until startIdleEvent.
  void returnEventForDisconnect(AsyncEvent& event);
  // Erases the idle, else the running event of this id; its server id joins the done ids.
  void removeEvent(unsigned long long id);
  // Accepted idle events (all with an empty filter) become due and lose their redo reason.
  void startIdleEvent(const std::function<bool(const AsyncEvent&)>& filter);
  // Some idle event's retry time is 0 or has passed (not counting the current second).
  bool hasWaitingEvent();
  bool hasEventType(const std::string& type);
  bool doesEventFinish(unsigned long long id);
  void getServerIds(std::set<unsigned long long>& ids);
  void getDoneServerIds(std::set<unsigned long long>& ids);
  // Forgets the ids as seen and as done.
  void clearDoneServerIds(const std::set<unsigned long long>& ids);
  // Empties both lists and both sets; ids go on.
  void clearAllEvents();
  void dumpEvents();

  // Copies for inspection.
  std::list<AsyncEvent> idleEventsForTesting();
  std::list<AsyncEvent> runningEventsForTesting();

 private:
  // Caller holds the mutex.
  bool hasRunningEventType(const std::string& type) const;

  std::mutex mutex_;
  std::list<AsyncEvent> idle_;
  std::list<AsyncEvent> running_;
  std::set<unsigned long long> serverIds_;
  std::set<unsigned long long> doneServerIds_;
  uint64_t nextId_ = 1;
};
