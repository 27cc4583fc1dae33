// One call to show a message and wait for its answer. With a parent, a message sheet runs under a mask that
// dims the parent's window (black at alpha 20) and both are gone when the call returns; without one, a plain
// application-modal message box runs (the title is its window title). `showIcon` keeps or drops the icon.
// The confirm functions return Apply (0x02000000) when the user said yes; a no is Discard (0x00800000) from a
// sheet and Cancel (0x00400000) from a box. GUI thread only; the caller's event loop keeps running inside.
#pragma once

#include <tolvmira-qt/sheets/tolv_message_sheet.h>

#include <QtCore/QString>

class QWidget;

void showInfoMsg(QString const& title, QString const& text, QWidget* parent, bool showIcon);
void showWarningMsg(QString const& title, QString const& text, QWidget* parent, bool showIcon);
void showWarningMsg(QString const& title, QString const& text, QString const& informativeText, QWidget* parent,
                    bool showIcon);
// Whichever button ends it, nothing is reported.
void showUpgradingMsg(QString const& title, QString const& text, QWidget* parent, bool showIcon);
int showConfirmMsgCustomBtn(QString const& title, QString const& text, MsgBoxCustomBtnText const& captions,
                            QWidget* parent, bool showIcon);
int showConfirmMsg(QString const& title, QString const& text, QWidget* parent, bool showIcon);
