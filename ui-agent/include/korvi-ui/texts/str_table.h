// The desktop texts: one fixed table of rows, each a key and an English text, addressed by `StringID` in
// row order and translated at run time in the context "global". The desktop app and the notification
// sender carry the same table.
//
// The rows are in str_table_rows.inc. InitStrTable fills the table once, on the main thread, before any
// other thread starts and before the first LoadStr; afterwards every function may run on any thread. The
// table holds pointers to string literals and owns nothing. Nothing here raises.
#pragma once

#include <QtCore/QString>
#include <QtCore/QtGlobal>

#include <iterator>

namespace korvi::ui::StrTable {

// One enumerator per row, the row's key; ids are consecutive from 0 in row order.
enum StringID : int {
#define KORVI_TEXT(key, text) key,
#include <korvi-ui/texts/str_table_rows.inc>
#undef KORVI_TEXT
};

namespace detail {
inline constexpr char const* kRowKeys[] = {
#define KORVI_TEXT(key, text) #key,
#include <korvi-ui/texts/str_table_rows.inc>
#undef KORVI_TEXT
};
}  // namespace detail

// The number of rows.
inline constexpr int kStringCount = static_cast<int>(std::size(detail::kRowKeys));

// Fills the table with every row's key and English text. Called once from main.
void InitStrTable();

// The row's text in the user's language (the English text where no installed translation has it), with
// each backslash-n turned into a line break and each backslash-t into a tab. An id outside the table, or
// a call before InitStrTable, gives the empty text.
QString LoadStr(int id);

// The id of the row whose key equals `key` without regard to case (ASCII), or -1.
int LookupStrID(QString const& key);

// The row's key and English text (UTF-8), or nullptr for an id outside the table or before InitStrTable.
char const* key(int id);
char const* englishText(int id);

}  // namespace korvi::ui::StrTable
