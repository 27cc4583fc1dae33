// The backup service's side of whole backups, for a desktop world whose daemon signs in through the app: what the
// service does between the daemon's calls, played on the cloud stand-ins while it runs. The daemon's signing keys
// (sent with its sign-in) are admitted by the storage stand-in; a backup the daemon starts is answered with a new
// running task, listed running with the token of a dedup task on the storage stand-in, and the daemon is told to
// fetch its task list (as the service's notification would); a resume (the daemon's stream went with an earlier
// daemon) lists the same running task again with a new dedup task's token; a finish is answered by the cloud
// stand-in with the outcome the daemon reported, and that outcome recorded as the run's result for the daemon to
// fetch, so that a failed run shows as failed. The service's stand-in needs its account set.
//
// One thread of its own polls the stand-ins' request logs while the object lives; the stand-ins outlive it.
// Failures of a step are kept (problem()) and the step is tried again on the next turn.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include <tolvkit/testing/cloud_standin.h>

namespace korvi::ui::testing {

class BackupService {
 public:
  // `service` plays the daemon's API for account `account`, `storage` the engine's services on real keys;
  // `socket` is the daemon's. `earlier` backups were played to their end before, and `earlierStarted` started (by
  // an earlier run on the same device, which may have stopped during one): the running tasks and versions go on
  // after those started. `earlierCompleted` of the earlier ones completed.
  // `keep`, when set, is handed record() whenever it changes, from the object's thread or the caller's, one call at
  // a time; a version is counted there before the service hands it out, so that a run killed at any moment leaves a
  // record a later run goes on from without handing a version out twice.
  // `beforeTurn`, a seam for tests, is called on the object's thread before each of its turns.
  BackupService(tolvkit::testing::CloudStandin& service, tolvkit::testing::CloudStandin& storage, std::string account,
                std::string socket, int earlier = 0, int earlierStarted = 0, int earlierCompleted = 0,
                std::function<void(const Json::Value&)> keep = {}, std::function<void()> beforeTurn = {});
  ~BackupService();
  BackupService(const BackupService&) = delete;
  BackupService& operator=(const BackupService&) = delete;

  // Backups started and finished (reported at their end, whatever their outcome) so far.
  int started() const { return started_; }
  int finished() const { return finished_; }
  // Backups played to their end in all, and started in all, the earlier ones included.
  int played() const { return earlier_ + finished_; }
  int startedInAll() const { return earlierStarted_ + started_; }
  // Backups that completed in all, the earlier ones included: those a next one is incremental to.
  int completed() const { return earlierCompleted_ + completedHere_; }
  // A backup ended in this object's life: its version (startedInAll() before its start, plus one), the outcome
  // the daemon reported (2 complete, 3 partial, 4 failed, 5 cancelled) and the bytes the storage took while it ran:
  // from the service's first playing its start or a resume of it (before the daemon holds a token of the run) to its
  // finish, from this object's start for a task it saw neither of. The daemon runs one backup at a time, so those
  // are the run's own.
  struct Ended {
    int64_t version = 0;
    int status = 0;
    uint64_t uploaded = 0;
  };
  // The backups ended so far, in the order the daemon finished them; a task the daemon resumed (one an earlier run
  // started) is among them with its earlier version.
  std::vector<Ended> ended() const;
  // The first of ended() that started after startedInAll() was `startedBefore`; none while none did.
  std::optional<Ended> endedAfter(int startedBefore) const;
  // Running tasks the daemon resumed so far (those an earlier daemon had started).
  int resumed() const;
  // Lets the storage take the calls signed by the key `pem` (a PEM public key); the keys admitted so far.
  void admit(const std::string& pem);
  std::set<std::string> admitted() const;
  // The service's record of the last run ({} before one), and that record taken again (an earlier run's) and
  // the daemon told to fetch it.
  Json::Value lastResult() const;
  void replayResult(const Json::Value& result);
  // What a later run on the same device goes on from: "backups" (played()), "started" (startedInAll()), "answered"
  // (versions handed out so far, the one the next start gets included), "keys" (admitted()), "last_result" and
  // "completed" (completed()).
  Json::Value record() const;
  // Ends the object's thread, then returns record(): taken after the thread's last hand-over to `keep`, it is never
  // older than anything `keep` got. Play ends with it; call once, from the caller's thread.
  Json::Value stopAndRecord();
  // Whether stopAndRecord began (for a test's seam).
  bool stopping() const { return stop_; }
  // The bytes the storage stand-in took so far (the bodies of its uploads).
  uint64_t uploadedBytes() const;
  // Asks the daemon for a backup now, as the app does; false when it did not answer.
  bool backUpNow() const;
  // Whether the daemon holds a sign-in (its connection to the service's account, as the app asks for it); none when
  // it did not answer.
  std::optional<bool> signedIn() const;
  // What the daemon says of its sign-in: it holds one; it holds none (its state "not connected", which it takes
  // when it found none stored, or signed out); or it holds none in another state, which it is left in when reading
  // the stored one failed. None when it did not answer either question.
  enum class SignIn { kHeld, kNone, kUnread };
  std::optional<SignIn> signIn() const;
  // Limits the uploads to `megabitsPerSecond` all day, as the settings window saves it; false when the daemon did
  // not take the setting.
  bool limitUploads(int megabitsPerSecond) const;
  // That limit as the settings window saves it (get_bandwidth_control's "client_config").
  static Json::Value uploadLimitSetting(int megabitsPerSecond);
  // The upload limit the daemon holds, as the settings window reads it (its "client_config"); null when the daemon
  // did not answer. setUploadLimit stores such a setting again; false when the daemon did not take it.
  Json::Value uploadLimit() const;
  bool setUploadLimit(const Json::Value& setting) const;
  // The last step's failure, "" when none.
  std::string problem() const;

 private:
  void run();
  void turn();
  // The service's step for one logged request of the daemon's: its keys, and a start, resume or finish.
  void play(const Json::Value& request);
  void admitKeys(const Json::Value& request);
  // The service's answer to start `index` (from 0): its running task, version and result.
  void answerStart(int index);
  // Lists backup `index`, whose start the daemon sent as `start`, running with a new dedup task's token.
  void listRunning(int index, const Json::Value& start);
  // Lists the running task a resume names again, with a new dedup task's token.
  void relistResumed(const Json::Value& resume);
  // Lists `running` with a new dedup task's token and tells the daemon.
  void listWithNewToken(Json::Value running);
  // Notes the storage's bytes so far as those before `version` runs, unless its start or a resume was noted.
  void noteRunStart(int64_t version);
  // Records the last run's result with `status`, the outcome the daemon reported at its finish.
  void recordResult(int status);
  void publishResult() const;
  void pullRunningTasks() const;
  // Queues the service's event `event` in the daemon, as the service's notification does.
  void tellDaemon(const std::string& event) const;
  // Hands record() to the keeper, if any.
  void changed() const;

  tolvkit::testing::CloudStandin& service_;
  tolvkit::testing::CloudStandin& storage_;
  const std::string account_;
  const std::string socket_;
  const int earlier_;
  const int earlierStarted_;
  const int earlierCompleted_;
  std::atomic<int> completedHere_{0};
  std::vector<Ended> ended_;
  // The storage's bytes when the service first played each version's start or resume, and at this object's start;
  // the object's thread's alone once it runs.
  std::map<int64_t, uint64_t> bytesAtStart_;
  uint64_t bytesAtOwnStart_ = 0;
  std::set<std::string> keys_;
  Json::Value lastResult_{Json::objectValue};
  std::atomic<int> started_{0};
  std::atomic<int> finished_{0};
  std::atomic<int> answered_{0};
  const std::function<void(const Json::Value&)> keep_;
  const std::function<void()> beforeTurn_;
  mutable std::mutex keepMutex_;
  // Where the next read of the service's log goes on from (CloudStandin::logSince).
  uint64_t seq_ = 0;
  std::atomic<size_t> resumedCount_{0};
  // The policy of the last running task listed, which the run's result names.
  Json::Value policy_;
  mutable std::mutex mutex_;
  std::string problem_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace korvi::ui::testing
