// Collects the messages Qt's logging sends while it lives, instead of printing them: the library's warnings
// on "debug.message" can then be checked word for word. One at a time, on the test's thread; the handler
// before it is restored on destruction.
#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace tolvmira::testing {

class MessageCapture {
 public:
  MessageCapture();
  ~MessageCapture();
  MessageCapture(MessageCapture const&) = delete;
  MessageCapture& operator=(MessageCapture const&) = delete;

  // The texts logged on `category` so far, in order.
  QStringList messages(QString const& category = QStringLiteral("debug.message")) const;
  void clear();
};

}  // namespace tolvmira::testing
