/*
 * Collects Qt's log messages with their categories while a capture object lives, in place of the
 * handler installed before. The texts and that handler are file-wide, so only one capture may live
 * at a time.
 */
#include <tolvmira-qt/testing/message_capture.h>

#include <QtCore/QtGlobal>

#include <utility>
#include <vector>

namespace tolvmira::testing {
namespace {

std::vector<std::pair<QString, QString>> captured;
QtMessageHandler previous = nullptr;

void capture(QtMsgType, QMessageLogContext const& context, QString const& text) {
  // A message without a category is kept under the empty one.
  captured.emplace_back(QString::fromUtf8(context.category ? context.category : ""), text);
}

}  // namespace

MessageCapture::MessageCapture() {
  captured.clear();
  previous = qInstallMessageHandler(capture);
}

MessageCapture::~MessageCapture() {
  qInstallMessageHandler(previous);
  captured.clear();
}

QStringList MessageCapture::messages(QString const& category) const {
  QStringList texts;
  for (const auto& [from, text] : captured) {
    if (from == category) texts.append(text);
  }
  return texts;
}

void MessageCapture::clear() { captured.clear(); }

}  // namespace tolvmira::testing
