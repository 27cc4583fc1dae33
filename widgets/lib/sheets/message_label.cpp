#include <tolvmira-qt/sheets/message_label.h>

void MessageLabel::resizeEvent(QResizeEvent*) { setFixedHeight(heightForWidth(width())); }
