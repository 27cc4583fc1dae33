// Base URLs of the backup service and of the encryption-key service. Read afresh at
// every call, never cached: the environment variable (as the process inherited or set
// it, tolvkit/config/process_env.h) when it is set and not empty,
// else the key of the agent configuration file ("config.txt" in the working space)
// when it is not empty, else the compiled deployment default.
//
//   getKorviServiceUrl:    KORVISERVICE_URL       / "pellvault_url"
//   getKorviKeyServiceUrl: KORVI_KEY_SERVICE_URL  / "korvi_key_service_url"
//   getKorviNotifyAddress: KORVI_NOTIFY_ADDRESS   / "korvi_notify_address"
#pragma once

#include <string>

namespace tolvkit {

inline constexpr char KORVI_SERVICE_DEFAULT_URL[] = "https://backup.us.korvi.example";
inline constexpr char KORVI_KEY_SERVICE_DEFAULT_URL[] = "https://key.us.korvi.example";

std::string getKorviServiceUrl();
std::string getKorviKeyServiceUrl();
// "host:port" of the notification channel where a deployment does not derive it from the backup
// service's host; "" (the default) keeps the derived one.
std::string getKorviNotifyAddress();

}  // namespace tolvkit
