#include <korvi-daemon/backup/file_restore_workers.h>

#include <korvi-daemon/backup/backup_log.h>

FileRestoreDownloadWorker::~FileRestoreDownloadWorker() = default;

void FileRestoreDownloadWorker::run() {
  BACKUP_LOG_INFO(backup_log::kRestoreComponent, "FileRestoreDownloadWorker: start to run\n");
  BACKUP_LOG_INFO(backup_log::kRestoreComponent, "FileRestoreDownloadWorker: stop\n");
}

FileRestoreWriteFileWorker::~FileRestoreWriteFileWorker() = default;

void FileRestoreWriteFileWorker::run() {
  BACKUP_LOG_INFO(backup_log::kRestoreComponent, "FileRestoreWriteFileWorker: start to run\n");
  BACKUP_LOG_INFO(backup_log::kRestoreComponent, "FileRestoreWriteFileWorker: stop\n");
}

void FileRestoreWriteFileWorker::handleObject(const Json::Value&) {}

void FileRestoreWriteFileWorker::handleFolder(const Json::Value&) {}

void FileRestoreWriteFileWorker::handleFile(const Json::Value&) {}

bool FileRestoreWriteFileWorker::checkParent() { return false; }

bool FileRestoreWriteFileWorker::checkDestination(bool, bool&) { return true; }

void FileRestoreWriteFileWorker::insertRestoreMetadataFailLog(const std::string&) {}

int FileRestoreWriteFileWorker::stackAndRestoreMetadata(const std::string&, const PObject&) { return 0; }
