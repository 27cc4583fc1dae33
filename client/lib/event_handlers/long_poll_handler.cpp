#include <korvi-daemon/event_handlers/long_poll_handler.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <json/value.h>

#include <tolvkit/log/log.h>
#include <tolvkit/time/time.h>

#include <korvi-daemon/cache/credential_store.h>
#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/event_list/async_event.h>
#include <korvi-daemon/event_list/backup_restore_event_list.h>
#include <korvi-daemon/log/client_log_service.h>
#include <korvi-daemon/protocol/api_errors.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/scheduling/backup_trigger.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/state/thread_communicator.h>
#include <korvi-daemon/utility/notify_client.h>
#include <korvi-daemon/utility/paths.h>
#include <korvi-daemon/utility/utility.h>

namespace {

// Shared by every long-poll run and the disconnect handler of every client it built: a drop
// reported while a connect is under way is applied after that connect cleared the flag.
std::atomic<bool> isDisconnected{false};
std::mutex connectMutex;

constexpr int kDeviceUpdateTicks = 3600;
constexpr int kConnectBackOffCap = 8;
constexpr int kDeviceUpdateAttempts = 10;
// Every fifth consecutive failure is reported and marks the daemon disconnected.
constexpr int kFailureReportEvery = 5;
constexpr uint32_t kNotUntilStarted = 4294967295U;

std::string requiredSetting(const std::string& key, const char* what) {
  std::string value;
  if (Cache::KVService::getInstance().get(key, value) < 0) {
    TOLV_LOG_ERROR("Failed ot get %s\n", what);
    TOLV_THROW(Korvi::Agent::ServiceAbort, "Failed to get %s", what);
  }
  return value;
}

void disconnectedHandler() {
  TOLV_LOG_INFO("Nats natsOptions_SetDisconnectedCB lets callback(disconnectedHandler) triggered\n");
  std::lock_guard<std::mutex> lock(connectMutex);
  isDisconnected = true;
}

void addUniqueEvent(const char* type) {
  AsyncEvent event;
  event.type = type;
  event.unique = true;
  AsyncEventList::getInstance().addEvent(event);
}

void setConnected() {
  TOLV_LOG_INFO("Long poll connected to Korvi notify service, add event to sync with Korvi API service\n");
  LongPollHandler::createPullEvent();
  BackupDataManager& state = BackupDataManager::getInstance();
  if (!state.updateTaskEventGuardFinished()) addUniqueEvent("update_task");
  if (!state.updateRunningTaskEventGuardFinished()) addUniqueEvent("update_running_task");
  BackupRestoreEventList::getInstance().startIdleEvent({});
  AsyncEventList::getInstance().startIdleEvent({});
  state.setDisconnected(false);
  checkMissSchedule();
}

void markDisconnected() {
  BackupDataManager& state = BackupDataManager::getInstance();
  state.setUpdateRunningTaskEventGuardFinished(false);
  state.setUpdateTaskEventGuardFinished(false);
  state.setDisconnected(true);
}

// One tick of the hourly device update: the update itself when the counter ran out (no sleep),
// else a one-second sleep.
void updateOnlineTime(int& ticks, unsigned long long deviceId) {
  if (ticks != 0) {
    --ticks;
    tolvkit::msleep(1000);
    return;
  }
  ticks = kDeviceUpdateTicks;
  tryAddUpdateBillingEvent();
  Json::Value params(Json::objectValue);
  params["device_id"] = Json::UInt64(deviceId);
  Json::Value body(Json::objectValue);
  body["device_name"] = AgentBackup::getComputerName();
  Json::Value reply;
  try {
    Korvi::sendRetry<Korvi::API::UpdateDevice>(params, body, reply, kDeviceUpdateAttempts);
  } catch (const tolvkit::exception::Exception& e) {
    TOLV_LOG_ERROR("Failed to update device info: [%s]\n", e.what());
  }
}

// Back-off after the failed attempt number `retry` + 1, cut short by a service abort.
void backOff(int retry) {
  const int seconds = getBackOffSecs(retry + 1, kConnectBackOffCap);
  for (int i = 0; i < seconds && !BackupDataManager::getInstance().isServiceAbort(); ++i) tolvkit::msleep(1000);
}

}  // namespace

void LongPollHandler::createPullEvent() {
  TOLV_LOG_INFO("Long poll triggered or Nats natsConnection_Subscribe lets callback(createPullEvent) triggered\n");
  AsyncEvent event;
  event.type = "pull_event";
  AsyncEventList::getInstance().addEvent(event);
  ThreadCommunicator::getInstance().notifyNewEvent();
}

void LongPollHandler::handle(const AsyncEvent& event) {
  logStart(event, "LongPollHandler");
  isDisconnected = true;
  const std::string host = AgentBackup::getNotifyHost(Korvi::APIService::getInstance()->getBaseUrl());
  TOLV_LOG_INFO("Start long_poll at: %s\n", host.c_str());

  std::string privateKey;
  if (CredentialStoreService::getInstance().get("private_key", privateKey) < 0) {
    TOLV_LOG_ERROR("Failed to get private key\n");
    TOLV_THROW(Korvi::Agent::ServiceAbort, "Failed to get private key");
  }
  ConnectionInfo connection;
  Korvi::Http::ProxyInfo proxy;
  if (ConnectionManager::getInstance()->getConnectionInfo(connection, proxy) < 0) {
    TOLV_LOG_ERROR("Failed to get connection info\n");
    TOLV_THROW(Korvi::Agent::ServiceAbort, "Failed to get connection info\n");
  }

  std::unique_ptr<Notify::Client> client;
  std::string clientToken;
  int retry = 0;
  int ticks = 0;
  BackupDataManager& state = BackupDataManager::getInstance();
  for (;;) {
    if (state.isServiceAbort()) {
      TOLV_LOG_INFO("Stop LongPollHandler\n");
      return;
    }
    const std::string token = requiredSetting(Cache::KVService::KEY_ID, "access token");
    const std::string nativeLogin = requiredSetting(Cache::KVService::KEY_NATIVE_LOGIN, "native login");
    const std::string authFork = requiredSetting(Cache::KVService::KEY_AUTH_FORK, "auth fork");

    if (!client || token != clientToken || isDisconnected) {
      // The old subscription closes before the new one opens: one notify message, one pull.
      client.reset();
      const std::string url =
          AgentBackup::getNotifyUrl(token, privateKey, connection.device_id, host, nativeLogin == "1", authFork == "1");
      client = Helper::createNotifyClient(url, true, false);
      client->LoadCert(Paths::getInstance().getCertPath().c_str());
      client->SetDisconnectHandler(disconnectedHandler);
      try {
        std::lock_guard<std::mutex> lock(connectMutex);
        const Notify::RoleAgent role(std::stoull(connection.main_account_id, nullptr, 10), connection.device_id);
        client->Connect();
        client->SubscribeAsync(role, &LongPollHandler::createPullEvent);
        isDisconnected = false;
      } catch (const std::runtime_error& e) {
        if (std::string(e.what()).find("Authorization Violation") != std::string::npos) {
          TOLV_LOG_ERROR("nats server 401/403\n");
          TOLV_THROW(Korvi::Http::Unauthorized, "nats server 401/403");
        }
        if (retry > 0 && retry % kFailureReportEvery == 0) {
          TOLV_LOG_ERROR("failed to connect to server: [%s]\n", e.what());
          markDisconnected();
        }
        backOff(retry);
        ++retry;
        ticks = 0;
        continue;
      }
      retry = 0;
      clientToken = token;
      setConnected();
      AgentBackup::dumpNetworkInfo();
    }

    BackupRestoreEventList::getInstance().startIdleEvent([](const BackupRestoreEvent& e) {
      return e.running_task_status == RUNNING_TASK_PAUSING && e.next_retry_time != kNotUntilStarted;
    });
    AsyncEventList::getInstance().startIdleEvent([](const AsyncEvent& e) { return e.redo_reason == 1; });
    updateOnlineTime(ticks, connection.device_id);
  }
}
