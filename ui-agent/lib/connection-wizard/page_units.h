// The two things every part of the wizard's windows does with its design: sizes on this screen and texts of
// the string table. Private to the wizard.
#pragma once

#include <korvi-ui/texts/str_table.h>
#include <tolvmira-qt/services/dpi_info.h>

#include <QtCore/QString>

namespace korvi::ui::wizard_units {

// A length in design pixels times the display factor, truncated.
inline int scaled(int length) { return DPIinfo::getInstance().scaled(length); }

// The row's text in the user's language.
inline QString load(StrTable::StringID id) { return StrTable::LoadStr(id); }

}  // namespace korvi::ui::wizard_units
