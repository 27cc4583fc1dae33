// The routine thread beside the copy of one image, and the hidden backup user's password services.
//
// During a copy the routine logs the hidden user "_tolvernkorvibackup" on again every ten seconds
// on Apple silicon and checks that the root volume's APFS container keeps free space; when it
// cannot do either it sets the run's status to "error" and records why through
// Helper::handleBackupError, which stops the image. The request handlers use short-lived runners
// for the password's key and for a log-on of the hidden user with the stored password.
//
// The password file (working space "en", made by the service-control program) is the whole
// AES-128-GCM output: 12-byte nonce, cipher text, 16-byte tag. Its key is the raw MD5 of the
// configuration texts hidden_user_key_prefix and hidden_user_key_suffix around the Mac's serial
// number (DeviceInfo::getUuid); both texts default to the values every earlier build used, so
// stored files stay readable.
//
// Thread-safety: one runner belongs to one caller thread; only the abort flag is shared with the
// routine thread (under the runner's mutex). The context is borrowed for the run and changed only
// through its own locked operations. Nothing throws.
#pragma once

#include <future>
#include <mutex>
#include <string>

class BackupContext;

namespace Helper {
extern const char* const kHiddenUserName;
// Configuration keys (config.txt of the working space) of the texts around the serial number.
extern const char* const kHiddenUserKeyPrefixSetting;
extern const char* const kHiddenUserKeySuffixSetting;
}  // namespace Helper

class BackupRoutineRunner {
 public:
  // No password file, no context, no routine.
  BackupRoutineRunner();
  // Waits for a routine thread still running.
  ~BackupRoutineRunner();
  BackupRoutineRunner(const BackupRoutineRunner&) = delete;
  BackupRoutineRunner& operator=(const BackupRoutineRunner&) = delete;

  bool isAbort();
  void setAbort(bool abort);
  // The password file for callers other than a backup run (a run uses the working space's "en").
  void setPWPath(const std::string& path);

  // The 16-byte password key, built on every call and never kept.
  std::string getEncKey() const;
  // Splits the password file into its three parts (emptied first). False after a log line when the
  // file cannot be stat'ed or opened, is shorter than nonce and tag (nothing read then), or a part
  // cannot be read whole.
  bool readFileContext(std::string& nonce, std::string& ciphertext, std::string& tag) const;
  // Reads and decrypts the password: false after "Failed to read context" or "decrypt pw failed".
  bool loadUserPW(std::string& password) const;
  // Whether the local account `userName` accepts `password` (Platform::currentUserLogon).
  bool logon(const std::string& userName, const std::string& password) const;
  // loadUserPW, then logon of the hidden user; false after "Failed to load hidden user password"
  // or "Failed to logon hidden user".
  bool logonDefaultUser();
  // The routine's log-on: on Apple silicon only; -1 after recording "logon" on the context.
  int doAuth(const std::string& password);

  // Starts the routine thread for one image of the run behind `context` (kept until
  // waitBackupRoutineDone). When the root container cannot be found the status becomes "error"
  // and nothing starts.
  void startBackupRoutine(BackupContext* context);
  // Asks the routine to stop, waits for it (polling once a second on the time seam) and forgets
  // the context. Returns at once when no routine was started.
  void waitBackupRoutineDone();
  // The routine thread's body: 0 when it ended by abort or after a failed check, -1 when the
  // password could not be loaded.
  int run();

 private:
  std::mutex mutex_;
  bool abort_ = false;
  std::string pwPath_;
  std::string systemContainer_;
  std::future<int> routine_;
  BackupContext* context_ = nullptr;
};

// Logs the disk usage of the dedup repository on the cache volume ("cache_volume_mount_path" +
// "/dedup"), or that the folder is not there.
void logDedupUsage();
