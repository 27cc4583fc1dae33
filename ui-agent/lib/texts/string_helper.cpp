/*
 * Chooses the translated wording for protocol errors, finished backups and notifications. Codes
 * and types select a row of the string table, and a few rows are then completed with a value from
 * the JSON that came along: a console address, a status word or a storage size. The helpers at the
 * top check the type of such a member before using it, so absent or mistyped data leads to an
 * empty text or zero instead of an error. The row is loaded on each call, so the wording follows
 * the translation in force at that moment.
 */
#include <korvi-ui/texts/string_helper.h>

#include <korvi-ui/texts/json_member.h>

#include <korvi-ui/texts/display_helpers.h>
#include <korvi-ui/texts/str_table.h>

#include <QtCore/QLatin1String>

namespace korvi::ui::StringHelper {

namespace {

// Looks up error.base_url in two steps. A null reply, a missing member or a value that is not a
// string gives an empty address, and the sentence then keeps its link with an empty href.
QString consoleAddress(Json::Value const& reply) {
  const Json::Value address = member(member(reply, "error"), "base_url");
  if (!address.isString()) return {};
  // It becomes an href value: escaped, so that a quote cannot end the attribute and add markup.
  return QString::fromStdString(address.asString()).toHtmlEscaped();
}

// Translations may carry the status placeholder where the English text has none.
QString filled(int row, QString const& value) {
  const QString text = StrTable::LoadStr(row);
  // QString::arg prints a runtime warning when the text has no marker, so it is called only where
  // %1 occurs; other rows come back unchanged.
  return text.contains(QLatin1String("%1")) ? text.arg(value) : text;
}

QString sizeText(Json::Value const& data) {
  const Json::Value size = member(data, "total_size");
  QString text;
  bytesToHumanReadable(size.isUInt64() ? size.asUInt64() : 0, text, false);
  return text;
}

// A status sent as the string "3" is not an integer and gives 0, for which
// getBackupFinishedStatusString has no word.
int statusOf(Json::Value const& data) {
  const Json::Value status = member(data, "status");
  return status.isInt() ? status.asInt() : 0;
}

}  // namespace

// Codes not listed, negative ones and 0 included, share the text of the default branch. The reply
// is read for 17 and 18 alone, so callers may pass a null value with other codes.
QString fromProtocolError(int code, Json::Value const& reply) {
  switch (code) {
    case 4: return StrTable::LoadStr(StrTable::err_general_server_error);
    case 5: return StrTable::LoadStr(StrTable::err_connection);
    case 6: return StrTable::LoadStr(StrTable::err_version_too_low);
    case 7: return StrTable::LoadStr(StrTable::err_http_forbidden);
    case 8: return StrTable::LoadStr(StrTable::err_certificate_verified_failed);
    case 9: return StrTable::LoadStr(StrTable::err_device_removed);
    case 10: return StrTable::LoadStr(StrTable::err_device_conflict);
    case 13: return StrTable::LoadStr(StrTable::err_quota);
    case 15: return StrTable::LoadStr(StrTable::err_auth_failed);
    case 16: return StrTable::LoadStr(StrTable::err_time_skew);
    // The field width of 0 means no padding, so the address enters the href exactly as
    // consoleAddress returned it.
    case 17: return StrTable::LoadStr(StrTable::master_key_not_set).arg(consoleAddress(reply), 0, QLatin1Char(' '));
    case 18: return StrTable::LoadStr(StrTable::dedup_key_not_set).arg(consoleAddress(reply), 0, QLatin1Char(' '));
    case 25: return StrTable::LoadStr(StrTable::err_backup_role_invalid);
    default: return StrTable::LoadStr(StrTable::err_operation_timedout);
  }
}

// Only 2 to 5 have a word. Other values give an empty string, which leaves a gap in the
// notification title: "Korvi Backup ".
QString getBackupFinishedStatusString(int status) {
  switch (status) {
    case 2: return StrTable::LoadStr(StrTable::desc_status_complete);
    case 3: return StrTable::LoadStr(StrTable::desc_status_partial_success);
    case 4: return StrTable::LoadStr(StrTable::desc_status_failed);
    case 5: return StrTable::LoadStr(StrTable::desc_backup_cancel);
    default: return {};
  }
}

// Full disk access is the one type with a button text of its own; values outside the enumeration
// get the common one too.
QString getNotificationBtnString(NotificationType type) {
  return StrTable::LoadStr(type == kNotiNeedFullDiskAccess ? StrTable::notification_btn_settings
                                                           : StrTable::notification_btn);
}

// `title` selects between the heading and the body of the same notification. `data` matters only
// for the finished backup and the two storage types.
QString getNotificationString(NotificationType type, Json::Value const& data, bool title) {
  switch (type) {
    case kNotiBackupSucceeded:
      return StrTable::LoadStr(title ? StrTable::notification_backup_success_title
                                     : StrTable::notification_backup_success_desc);
    case kNotiBackupFinished:
      // Both rows go through filled(), because a translated body may name the status although the
      // English body does not.
      return filled(title ? StrTable::notification_backup_finish_title : StrTable::notification_backup_finish_desc,
                    getBackupFinishedStatusString(statusOf(data)));
    // Only the body mentions a size, so the title is loaded without reading `data`.
    case kNotiStorageNearlyFull:
      return title ? StrTable::LoadStr(StrTable::notification_storage_nearly_full_title)
                   : filled(StrTable::notification_storage_nearly_full_desc, sizeText(data));
    case kNotiStorageFull:
      return title ? StrTable::LoadStr(StrTable::notification_storage_full_title)
                   : filled(StrTable::notification_storage_full_desc, sizeText(data));
    // The rows are named auth_failed, but their English wording is the one for a removed device.
    case kNotiDeviceRemoved:
      return StrTable::LoadStr(title ? StrTable::notification_auth_failed_title
                                     : StrTable::notification_auth_failed_desc);
    case kNotiNeedFullDiskAccess:
      return StrTable::LoadStr(title ? StrTable::notification_need_fda_title : StrTable::notification_need_fda_desc);
    case kNotiReallowKext:
      return StrTable::LoadStr(title ? StrTable::notification_reallow_kext_title
                                     : StrTable::notification_reallow_kext_desc);
  }
  // Reached by numbers that match no enumerator, such as 0 or 13 cast to the type; title and body
  // are then both empty.
  return {};
}

}  // namespace korvi::ui::StringHelper
