// Reports the progress of a backup stream to the backup service.
#pragma once

#include <json/value.h>

#include <tolvkit/service_agent/service_agent.h>

namespace tolvkit {

class KorviBackupProgressAgent : public KorviServiceAgent {
 public:
  explicit KorviBackupProgressAgent(const AuthInfo& auth);
  ~KorviBackupProgressAgent() override;

  // POST "/umbrixa/backup/v2/stream/progress" with the value as it is, once, without
  // retry; sets the connection's whole-request time-out to 20 s (it stays set). Refuses
  // an empty dedupToken (InvalidArgument "dedupToken empty") before sending.
  void updateProgressV2(const Json::Value& progress);
};

}  // namespace tolvkit
