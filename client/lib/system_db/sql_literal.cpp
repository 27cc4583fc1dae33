#include <korvi-daemon/system_db/sql_literal.h>

namespace korvi::db {

std::string quotedInside(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

}  // namespace korvi::db
