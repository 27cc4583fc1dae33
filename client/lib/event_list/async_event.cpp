/*
 * Queues events for worker threads in two lists, idle and running, guarded by one mutex. addEvent
 * numbers an event and lists it idle; getNextEvent moves the first eligible one to running and
 * hands the worker a copy. The worker then ends it with removeEvent or sends it back with
 * returnEvent, which sets the time of the next try. Ids given by the server are tracked apart from
 * the lists, so that an event sent twice is dropped until clearDoneServerIds forgets its id.
 */
#include <korvi-daemon/event_list/async_event.h>

#include <algorithm>
#include <string>

#include <tolvkit/time/time.h>

#include <korvi-daemon/state/thread_communicator.h>

#include "event_list_log.h"

namespace {

uint32_t asyncEventNow() { return static_cast<uint32_t>(tolvkit::getSystemTimestamp().tv_sec); }

// The two types are checked separately by getNextEvent, so one event of each may run side by side,
// but never two of the same type taken from the list.
bool runsOneAtATime(const std::string& type) { return type == "update_task" || type == "update_running_task"; }

}  // namespace

std::string AsyncEvent::toString() const {
  return "id: " + std::to_string(id) + ", type: " + type + ", create_time: " + std::to_string(create_time) +
         ", server_event_id: " + std::to_string(server_event_id) + ", policy_id: " + std::to_string(policy_id) +
         ", version_id: " + std::to_string(version_id) + ", next_retry_time: " + std::to_string(next_retry_time) +
         ", unique: " + (unique ? "1" : "0") + ", backoff_times: " + std::to_string(backoff_times) +
         ", redo_reason: " + std::to_string(redo_reason);
}

AsyncEventList& AsyncEventList::getInstance() {
  static AsyncEventList* list = new AsyncEventList();  // outlives every worker thread
  return *list;
}

// Sets id and create_time in the caller's object when the event is accepted; a dropped duplicate
// leaves both as they were.
void AsyncEventList::addEvent(AsyncEvent& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (event.server_event_id != 0 && serverIds_.count(event.server_event_id) != 0) return;
  // The listed event's flag decides, not the new one's: a listed unique event keeps out every
  // newcomer of its type, while a new unique event still joins listed ones that aren't unique.
  const auto uniqueOfType = [&event](const AsyncEvent& listed) { return listed.unique && listed.type == event.type; };
  const bool inIdle = std::any_of(idle_.begin(), idle_.end(), uniqueOfType);
  const bool inRunning = std::any_of(running_.begin(), running_.end(), uniqueOfType);
  if (inIdle || inRunning) {
    const std::string where = std::string(inIdle ? "idle," : "") + (inRunning ? "running" : "");
    EVENT_LIST_LOG_INFO("Event (%s) has already existed in list:[%s]\n", event.type.c_str(), where.c_str());
    if (event.server_event_id != 0) {
      // The service hears the server event answered, as if the listed one had run it.
      serverIds_.insert(event.server_event_id);
      doneServerIds_.insert(event.server_event_id);
      ThreadCommunicator::getInstance().notifyDoneEvent();
    }
    return;
  }
  event.id = nextId_++;
  event.create_time = asyncEventNow();
  idle_.push_back(event);
  if (event.server_event_id != 0) serverIds_.insert(event.server_event_id);
}

// Takes no lock: the caller must hold mutex_, as getNextEvent does. Locking here would deadlock,
// since a std::mutex can't be taken twice by one thread.
bool AsyncEventList::hasRunningEventType(const std::string& type) const {
  const bool running =
      std::any_of(running_.begin(), running_.end(), [&type](const AsyncEvent& e) { return e.type == type; });
  if (running) EVENT_LIST_LOG_DEBUG("Event type (%s) is running\n", type.c_str());
  return running;
}

bool AsyncEventList::getNextEvent(AsyncEvent& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint32_t now = asyncEventNow();
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    // Passing over a blocked event rather than stopping lets later ones overtake it.
    if (runsOneAtATime(it->type) && hasRunningEventType(it->type)) continue;
    if (it->redo_reason == 1) continue;
    // An event returned at second 1000 with a delay of 30 gets 1030: it is skipped at 1029 and
    // taken at 1030.
    if (it->next_retry_time != 0 && it->next_retry_time > now) continue;
    event = *it;
    event.next_retry_time = 0;
    running_.push_back(event);
    idle_.erase(it);
    return true;
  }
  return false;
}

// The caller's copy goes back to the end of the idle list, so changes the worker made to it are
// kept. An event no longer running, removed or cleared meanwhile, is not revived.
void AsyncEventList::returnEvent(AsyncEvent& event, unsigned int seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto running =
      std::find_if(running_.begin(), running_.end(), [&event](const AsyncEvent& e) { return e.id == event.id; });
  if (running == running_.end()) return;
  event.next_retry_time = asyncEventNow() + seconds;
  idle_.push_back(event);
  running_.erase(running);
}

// The mark 1 holds the event back in getNextEvent, whatever its retry time, until startIdleEvent
// resets it.
void AsyncEventList::returnEventForDisconnect(AsyncEvent& event) {
  event.redo_reason = 1;
  returnEvent(event, 0);
}

void AsyncEventList::removeEvent(unsigned long long id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto hasId = [id](const AsyncEvent& e) { return e.id == id; };
  std::list<AsyncEvent>* from = &idle_;
  auto it = std::find_if(idle_.begin(), idle_.end(), hasId);
  if (it == idle_.end()) {
    from = &running_;
    it = std::find_if(running_.begin(), running_.end(), hasId);
    if (it == running_.end()) return;
  }
  // The id stays in serverIds_ too, so addEvent still refuses the same server event until the done
  // id is cleared.
  if (it->server_event_id != 0) {
    doneServerIds_.insert(it->server_event_id);
    ThreadCommunicator::getInstance().notifyDoneEvent();
  }
  from->erase(it);
}

// An empty filter releases all idle events; running ones are untouched.
void AsyncEventList::startIdleEvent(const std::function<bool(const AsyncEvent&)>& filter) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (AsyncEvent& event : idle_) {
    if (filter && !filter(event)) continue;
    event.next_retry_time = 0;
    event.redo_reason = 0;
  }
}

bool AsyncEventList::hasWaitingEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint32_t now = asyncEventNow();
  return std::any_of(idle_.begin(), idle_.end(),
                     [now](const AsyncEvent& e) { return e.next_retry_time == 0 || e.next_retry_time < now; });
}

bool AsyncEventList::hasEventType(const std::string& type) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto ofType = [&type](const AsyncEvent& e) { return e.type == type; };
  const bool found =
      std::any_of(idle_.begin(), idle_.end(), ofType) || std::any_of(running_.begin(), running_.end(), ofType);
  if (found) EVENT_LIST_LOG_DEBUG("Event type (%s) is existed\n", type.c_str());
  return found;
}

// An event waiting for a retry is still idle and so not finished. An id that was never given out
// counts as finished.
bool AsyncEventList::doesEventFinish(unsigned long long id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto hasId = [id](const AsyncEvent& e) { return e.id == id; };
  return std::none_of(idle_.begin(), idle_.end(), hasId) && std::none_of(running_.begin(), running_.end(), hasId);
}

void AsyncEventList::getServerIds(std::set<unsigned long long>& ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  ids = serverIds_;
}

void AsyncEventList::getDoneServerIds(std::set<unsigned long long>& ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  ids = doneServerIds_;
}

// Takes the ids to forget instead of emptying the sets, so an event that finishes after the
// caller's getDoneServerIds is still reported next time.
void AsyncEventList::clearDoneServerIds(const std::set<unsigned long long>& ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const unsigned long long id : ids) {
    serverIds_.erase(id);
    doneServerIds_.erase(id);
  }
}

// nextId_ keeps counting, so a worker still holding a cleared event can't hit a newer one by its
// id: its returnEvent or removeEvent finds nothing.
void AsyncEventList::clearAllEvents() {
  std::lock_guard<std::mutex> lock(mutex_);
  idle_.clear();
  running_.clear();
  serverIds_.clear();
  doneServerIds_.clear();
}

void AsyncEventList::dumpEvents() {
  std::lock_guard<std::mutex> lock(mutex_);
  EVENT_LIST_LOG_INFO("Dump AsyncEventList\n");
  for (const AsyncEvent& event : idle_) EVENT_LIST_LOG_INFO("idle: %s\n", event.toString().c_str());
  for (const AsyncEvent& event : running_) EVENT_LIST_LOG_INFO("running: %s\n", event.toString().c_str());
  EVENT_LIST_LOG_INFO("Dump AsyncEventList done\n");
}

std::list<AsyncEvent> AsyncEventList::idleEventsForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_;
}

std::list<AsyncEvent> AsyncEventList::runningEventsForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}
