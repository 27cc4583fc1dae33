#include <korvi-ui/texts/str_table.h>

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QLatin1String>

#include <array>

namespace korvi::ui::StrTable {

namespace {

std::array<char const*, kStringCount> stab{};
std::array<char const*, kStringCount> ktab{};

bool inTable(int id) { return id >= 0 && id < kStringCount && stab[id] != nullptr; }

}  // namespace

void InitStrTable() {
  int row = 0;
#define KORVI_TEXT(key, text) \
  ktab[row] = #key;           \
  stab[row] = text;           \
  ++row;
#include <korvi-ui/texts/str_table_rows.inc>
#undef KORVI_TEXT
}

QString LoadStr(int id) {
  if (!inTable(id)) return {};
  QString text = QCoreApplication::translate("global", stab[id], nullptr, -1);
  text.replace(QLatin1String("\\n"), QLatin1String("\n"), Qt::CaseSensitive);
  text.replace(QLatin1String("\\t"), QLatin1String("\t"), Qt::CaseSensitive);
  return text;
}

int LookupStrID(QString const& key) {
  const QByteArray wanted = key.toLocal8Bit();
  for (int id = 0; id < kStringCount; ++id) {
    if (ktab[id] != nullptr && qstricmp(wanted.constData(), ktab[id]) == 0) return id;
  }
  return -1;
}

char const* key(int id) { return inTable(id) ? ktab[id] : nullptr; }

char const* englishText(int id) { return inTable(id) ? stab[id] : nullptr; }

}  // namespace korvi::ui::StrTable
