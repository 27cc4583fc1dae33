// The one way an outside value (a name, a path, an address from the daemon or the service) enters the
// desktop's rich text: every window and the wording escape with it, between tags and inside attributes
// alike. Keeps no state, raises nothing; any thread.
#pragma once

#include <QtCore/QString>

namespace korvi::ui {

// `value` as text that rich text shows literally: "&", "<", ">", '"' and "'" as entities, so it is safe
// both between tags and inside a quoted attribute (an href keeps the address it names).
QString escapedValue(QString const& value);

}  // namespace korvi::ui
