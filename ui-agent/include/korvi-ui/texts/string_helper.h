// The wording of what the daemon reports as numbers: a failed local request's error code, a backup's final
// status and a user notification's title, body and button. Every text comes from the string table
// (StrTable::LoadStr, so it is translated) and is filled after translation.
//
// The functions keep no state, raise nothing and may run on any thread once the string table is filled;
// a JSON argument of an unexpected shape reads as missing.
#pragma once

#include <korvi-ui/texts/notification_type.h>

#include <json/value.h>

#include <QtCore/QString>

namespace korvi::ui::StringHelper {

// The warning for the error code of a failed local request. `reply` is that request's reply (or null): for
// codes 17 and 18 its "error"."base_url", the service's console, becomes the text's link target (HTML-escaped;
// missing: an empty target). Unknown codes give the connection-error text.
QString fromProtocolError(int code, Json::Value const& reply);

// The word for a backup result status (2 successful, 3 partially successful, 4 failed, 5 canceled); empty
// for any other value.
QString getBackupFinishedStatusString(int status);

// The label of a notification's button: "Settings" for the Full Disk Access notification, else the one that
// opens the app.
QString getNotificationBtnString(NotificationType type);

// A notification's title (`title` true) or body, filled from its `data`; empty for a type without texts.
QString getNotificationString(NotificationType type, Json::Value const& data, bool title);

}  // namespace korvi::ui::StringHelper
