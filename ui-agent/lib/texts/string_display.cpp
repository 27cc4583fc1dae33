#include <korvi-ui/texts/string_display.h>

#include <korvi-ui/texts/json_member.h>
#include "rich_text_placeholders.h"

#include <korvi-ui/texts/str_table.h>
#include <tolvkit/log/log.h>
#include <tolvmira-qt/services/dpi_info.h>

#include <json/writer.h>

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtGui/QFontMetrics>
#include <QtWidgets/QApplication>

#include <algorithm>
#include <iterator>

namespace korvi::ui {

namespace {

using St = StrTable::StringID;

enum class Fill {
  plain,       // no placeholders: the row as it is
  positional,  // named placeholders turned into markers, filled with the body's values in their order
  percent,     // the row already carries %1, filled with one body key
  named,       // every {name} filled with the body's value of that name
};

enum class Special {
  none,
  triggerEvent,   // {trigger_event} is the event's text
  cbt,            // " [CBT]" appended when the body's "cbt" is true
  plainElision,   // filled like a positional row, elided like a plain one
  noScriptPath,   // {script_result_path} stays empty
  stringOrNumber  // in the whole text only a string or a number fills a placeholder
};

struct Wording {
  int type;
  St row;
  Fill fill;
  Special special = Special::none;
  char const* key = nullptr;  // the body key of a percent row
};

// clang-format off
constexpr Wording kWordings[] = {
    {1000, StrTable::internal_error, Fill::plain},
    {1101, StrTable::task_start, Fill::positional},
    {1102, StrTable::task_finish, Fill::positional},
    {1103, StrTable::task_cancel, Fill::positional},
    {1104, StrTable::task_error, Fill::positional},
    {1108, StrTable::task_partial_success, Fill::positional},
    {1115, StrTable::task_start_by_event, Fill::positional, Special::triggerEvent},
    {1124, StrTable::task_ignored_by_backup_window, Fill::positional},
    {1132, StrTable::task_paused_by_backup_window, Fill::positional},
    {1133, StrTable::task_resumed_by_backup_window, Fill::positional},
    {1137, StrTable::task_same_backup_exist, Fill::positional},
    {1145, StrTable::task_cancelled_by_backup_window, Fill::positional, Special::stringOrNumber},
    {1201, StrTable::restore_start, Fill::positional},
    {1202, StrTable::restore_cancel, Fill::positional},
    {1203, StrTable::restore_finish, Fill::positional},
    {1204, StrTable::restore_error, Fill::positional},
    {1208, StrTable::restore_partial_success, Fill::positional},
    {5001, StrTable::log_connection, Fill::percent, Special::none, "email"},
    {6003, StrTable::path_restore, Fill::positional},
    {6004, StrTable::path_restore_skip, Fill::positional},
    {6005, StrTable::path_restore_overwrite, Fill::positional},
    {6006, StrTable::path_restore_error, Fill::positional},
    {6011, StrTable::path_restore_not_support, Fill::positional},
    {6015, StrTable::path_restore_parent_not_exist, Fill::named},
    {6016, StrTable::path_restore_parent_type_conflict, Fill::named},
    {6017, StrTable::path_restore_no_permission, Fill::positional},
    {6018, StrTable::path_restore_source_error, Fill::positional},
    {6019, StrTable::path_restore_metadata_error, Fill::positional, Special::stringOrNumber},
    {7001, StrTable::pc_collect_device_spec, Fill::plain},
    {7002, StrTable::pc_take_snapshot_start, Fill::positional},
    {7003, StrTable::pc_take_snapshot_finish, Fill::positional},
    {7004, StrTable::pc_take_snapshot_finish_error, Fill::positional},
    {7005, StrTable::pc_take_snapshot_set_start, Fill::positional},
    {7006, StrTable::pc_take_snapshot_set_finish, Fill::positional},
    {7007, StrTable::pc_take_snapshot_set_finish_error, Fill::positional},
    {7009, StrTable::pc_upload_device_spec_start, Fill::plain},
    {7010, StrTable::pc_upload_device_spec_finish, Fill::plain},
    {7011, StrTable::pc_upload_device_spec_finish_error, Fill::plain},
    {7012, StrTable::pc_upload_volume_start, Fill::positional, Special::cbt},
    {7013, StrTable::pc_upload_volume_finish, Fill::positional},
    {7014, StrTable::pc_upload_volume_finish_error, Fill::positional},
    {7016, StrTable::log_pc_update_agent_error, Fill::plain},
    {7020, StrTable::pc_read_snapshot_error, Fill::positional, Special::plainElision},
    {7021, StrTable::pc_snapshot_not_found, Fill::positional},
    {7036, StrTable::pc_unsupported_dynamic_volume, Fill::positional},
    {7037, StrTable::pc_unsupported_file_system, Fill::positional},
    {7038, StrTable::pc_backup_access_denied, Fill::positional},
    {7039, StrTable::pc_backup_sector_not_found, Fill::positional},
    {7040, StrTable::pc_backup_path_not_found, Fill::positional},
    {7041, StrTable::pc_backup_invalid_function, Fill::positional},
    {7042, StrTable::pc_snapshot_open_error, Fill::positional},
    {7043, StrTable::pc_backup_device_busy, Fill::positional},
    {7044, StrTable::pc_snapshot_skip_bad_cluster, Fill::named},
    {7045, StrTable::pc_exec_pre_script, Fill::plain},
    {7046, StrTable::pc_exec_pre_script_ignore_failure, Fill::named},
    {7047, StrTable::pc_exec_pre_script_error, Fill::named},
    {7048, StrTable::pc_exec_pre_script_timeout, Fill::positional, Special::noScriptPath},
    {7049, StrTable::pc_exec_post_script, Fill::plain},
    {7050, StrTable::pc_exec_post_script_ignore_failure, Fill::named},
    {7051, StrTable::pc_exec_post_script_error, Fill::named},
    {7052, StrTable::pc_exec_post_script_timeout, Fill::positional, Special::noScriptPath},
    {7053, StrTable::pc_exec_script_client_can_not_access, Fill::plain},
    {7054, StrTable::pc_exec_script_server_can_not_access, Fill::plain},
    {7055, StrTable::pc_exec_script_size_too_large, Fill::plain},
    {7067, StrTable::pc_upload_script_output_file_error, Fill::plain},
    {7068, StrTable::pc_exclude_volume_removable, Fill::named},
    {7069, StrTable::pc_exclude_volume_external, Fill::named},
    {7070, StrTable::pc_exclude_volume_unsupported_bus, Fill::named},
    {7071, StrTable::pc_exclude_volume_unsupported_device, Fill::named},
    {7072, StrTable::pc_exclude_volume_unsupported_fs, Fill::named},
    {7073, StrTable::pc_exclude_volume_unknown_fs, Fill::named},
    {7074, StrTable::pc_exclude_volume_info_error, Fill::named},
    {7075, StrTable::pc_shadow_not_found, Fill::named},
    {7076, StrTable::windows_take_snapshot_finish_error, Fill::positional, Special::stringOrNumber},
    {7077, StrTable::windows_read_snapshot_error, Fill::positional, Special::stringOrNumber},
    {7078, StrTable::windows_snapshot_open_error, Fill::positional, Special::stringOrNumber},
    {7079, StrTable::windows_backup_access_denied, Fill::positional, Special::stringOrNumber},
    {7080, StrTable::windows_backup_sector_not_found, Fill::positional, Special::stringOrNumber},
    {7081, StrTable::windows_backup_path_not_found, Fill::positional, Special::stringOrNumber},
    {7082, StrTable::windows_backup_invalid_function, Fill::positional, Special::stringOrNumber},
    {7083, StrTable::pc_snapshot_no_available_volume, Fill::plain},
    {7084, StrTable::pc_custom_vol_not_found, Fill::percent, Special::none, "plan_name"},
    {7085, StrTable::pc_backup_time_skew, Fill::plain},
    {7086, StrTable::pc_cancel_due_to_resume, Fill::plain},
    {7087, StrTable::pc_create_cache_volume, Fill::named},
    {7088, StrTable::pc_exclude_volume_unrecognize, Fill::named},
    {7089, StrTable::pc_snapshot_need_full_access, Fill::named},
    {7090, StrTable::pc_asr_failed, Fill::named},
    {7091, StrTable::pc_asr_failed_need_restart, Fill::named},
    {7092, StrTable::pc_upload_need_kext_allow, Fill::named},
    {7093, StrTable::pc_cache_not_found, Fill::named},
    {7094, StrTable::pc_mac_snapshot_not_found, Fill::named},
    {7095, StrTable::pc_asr_cbt_failed, Fill::named},
    {7096, StrTable::pc_take_snapshot_start_all, Fill::named},
    {7097, StrTable::pc_take_snapshot_finish_all, Fill::named},
    {7098, StrTable::pc_backup_hidden_auth_failed, Fill::named},
    {7099, StrTable::pc_mac_encrypted_volume_cannot_be_mounted, Fill::named},
    {7100, StrTable::pc_backup_need_full_disk_access, Fill::named},
    {7101, StrTable::pc_need_reset_smc, Fill::plain},
    {7102, StrTable::pc_volume_fsck_fail, Fill::positional},
    {7103, StrTable::pc_volume_inode_corrupt, Fill::positional},
    {7104, StrTable::pc_hfs_not_mount, Fill::named},
    {8001, StrTable::reason_no_space, Fill::plain},
    {8002, StrTable::reason_no_perm, Fill::plain},
    {8003, StrTable::reason_no_quota, Fill::plain},
    {8004, StrTable::reason_readonly_fs, Fill::plain},
    {8005, StrTable::reason_io_err, Fill::plain},
    {8006, StrTable::reason_data_corrupt, Fill::plain},
    {8014, StrTable::reason_plan_quota_exceeded, Fill::plain},
    {8015, StrTable::reason_memory_not_enough, Fill::plain},
    {8016, StrTable::reason_network_error, Fill::plain},
    {8017, StrTable::reason_no_address, Fill::plain},
    {8018, StrTable::reason_request_timeout, Fill::plain},
    {8019, StrTable::reason_unauthorized, Fill::plain},
    {8020, StrTable::reason_agent_lack_capabilities, Fill::plain},
    {8300, StrTable::err_backup_role_invalid, Fill::plain},
};
// clang-format on

Wording const* wordingOf(int type) {
  const auto it =
      std::find_if(std::begin(kWordings), std::end(kWordings), [type](Wording const& w) { return w.type == type; });
  return it == std::end(kWordings) ? nullptr : it;
}

// A body value as the JSON library writes it as text: integers (and integral reals) in full, booleans as
// true/false; null, arrays and objects, which it cannot convert, give an empty text.
QString jsonText(Json::Value const& value) {
  if (value.isString()) return QString::fromStdString(value.asString());
  if (value.isBool()) return value.asBool() ? QStringLiteral("true") : QStringLiteral("false");
  if (value.isIntegral()) {
    return value.isInt64() ? QString::number(value.asInt64()) : QString::number(value.asUInt64());
  }
  if (value.isDouble()) return QString::fromStdString(value.asString());
  return {};
}

// The body as an object, through its text form; anything but an object gives an empty one.
QJsonObject objectForm(Json::Value const& body) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "  ";
  return QJsonDocument::fromJson(QByteArray::fromStdString(Json::writeString(writer, body))).object();
}

// The names of the row's placeholders in the order replaceJsPlaceHolder numbers them.
QList<QString> placeholderNames(QString text) {
  QList<QString> names;
  for (;;) {
    const qsizetype open = text.indexOf(QLatin1Char('{'));
    const qsizetype close = text.indexOf(QLatin1Char('}'));
    if (open < 0 || close < 0 || close < open) break;
    const QString piece = text.mid(open, close - open + 1);
    names.append(piece.mid(1, piece.size() - 2));
    text.replace(piece, QString());
  }
  return names;
}

int triggerEventOf(Json::Value const& body) {
  const Json::Value event = member(body, "trigger_event");
  if (event.isNull()) return 0;
  return event.isInt() ? event.asInt() : -1;
}

QString positionalValue(Wording const& w, QString const& name, Json::Value const& body, bool elide) {
  if (w.special == Special::triggerEvent && name == QLatin1String("trigger_event")) {
    return getTriggerEventString(static_cast<AgentTriggerEvent>(triggerEventOf(body)));
  }
  if (w.special == Special::noScriptPath) return {};
  const std::string key = name == QLatin1String("task") ? std::string("task_name") : name.toStdString();
  const Json::Value value = member(body, key.c_str());
  // These rows take a text or a code only; a number reaches the whole text as it reaches the elided one.
  if (w.special == Special::stringOrNumber && !elide && !value.isString() && !value.isNumeric()) {
    return {};
  }
  return jsonText(value);
}

QString elidePlain(QString const& text, int width) {
  return QFontMetrics(QApplication::font()).elidedText(text, Qt::ElideRight, width);
}

}  // namespace

QString formatLogString(LogData const& log, bool elide, int width) {
  const int elisionWidth = static_cast<int>((width - 20) * DPIinfo::getInstance().getDPI());
  const Wording* w = wordingOf(log.type);
  if (w == nullptr) {
    TOLV_LOG_WARN("unknown log type: %d", log.type);
    return {};
  }
  switch (w->fill) {
    case Fill::plain: {
      const QString row = StrTable::LoadStr(w->row);
      return elide ? elidePlain(row, elisionWidth) : row;
    }
    case Fill::named:
      return elide ? elidedRichText(w->row, elisionWidth, objectForm(log.body))
                   : formatJsPlaceHolder(w->row, objectForm(log.body));
    case Fill::percent:
    case Fill::positional: break;
  }

  QString markers;
  QList<QString> values;
  if (w->fill == Fill::percent) {
    markers = StrTable::LoadStr(w->row);
    values.append(jsonText(member(log.body, w->key)));
  } else {
    markers = replaceJsPlaceHolder(w->row);
    for (QString const& name : placeholderNames(StrTable::LoadStr(w->row))) {
      values.append(positionalValue(*w, name, log.body, elide));
    }
    if (w->special == Special::cbt && member(log.body, "cbt").isBool() && member(log.body, "cbt").asBool()) {
      markers += QLatin1String(" [CBT]");
    }
  }
  if (w->special == Special::plainElision) {
    const QString filled = fillMarkers(markers, escapedValues(values));
    return elide ? elidePlain(filled, elisionWidth) : filled;
  }
  return elide ? elidedRichText(markers, elisionWidth, values) : fillMarkers(markers, escapedValues(values));
}

}  // namespace korvi::ui
