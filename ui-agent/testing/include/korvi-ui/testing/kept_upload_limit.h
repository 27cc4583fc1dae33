// The daemon's upload limit as it was before a walk limited the uploads, kept in a record file of the walk's state
// before the walk's limit is stored, so that a run killed at any moment after leaves the next run what to put back.
//
//   const KeptUploadLimit kept(service, state + "/upload-limit.json", BackupService::uploadLimitSetting(24));
//   ...                                      // the walk, its uploads limited; the earlier limit back at the end
//   // a later run, before its own walk:
//   const std::string said = KeptUploadLimit::putBackLeft(service, state + "/upload-limit.json");
//
// The record holds {"earlier": the daemon's setting before, "walk": the walk's}; written whole (a stop at any moment
// leaves none or all of it) and removed once the earlier setting is back. Not thread-safe; the daemon's answers
// through `service` (BackupService::uploadLimit, setUploadLimit).
#pragma once

#include <string>

#include <json/value.h>

namespace korvi::ui::testing {

class BackupService;

class KeptUploadLimit {
 public:
  // Keeps the daemon's limit with `walk` in `record`, then has the daemon hold `walk`. Where `record` is left by an
  // earlier run whose walk's limit the daemon still holds (putBackLeft could not put it back), the limit kept is that
  // record's earlier one. Throws std::runtime_error when
  // the daemon did not say its limit or did not take `walk` (the record then goes again); a record that cannot be
  // written raises what writing it raised.
  KeptUploadLimit(const BackupService& service, std::string record, const Json::Value& walk);
  // The earlier limit stored again and the record removed; a daemon that does not take it is said on standard output
  // with the setting to set again, and the record stays for the next run.
  ~KeptUploadLimit();
  KeptUploadLimit(const KeptUploadLimit&) = delete;
  KeptUploadLimit& operator=(const KeptUploadLimit&) = delete;
  // The daemon's setting before the walk's.
  const Json::Value& earlier() const { return earlier_; }

  // What an earlier run's `record` (one killed before it put its earlier limit back) asks of the daemon now: where
  // the daemon still holds that walk's limit, its earlier one stored again; where it holds another (set since), that
  // one left. The record goes once that is done. Returns the line that says what was found and done, "" without a
  // record; a daemon that does not answer or does not take the setting is said too, and the record stays.
  static std::string putBackLeft(const BackupService& service, const std::string& record);

 private:
  const BackupService& service_;
  const std::string record_;
  Json::Value earlier_;
};

}  // namespace korvi::ui::testing
