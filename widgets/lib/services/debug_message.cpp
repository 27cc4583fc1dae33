/*
 * Defines the logging category the services write their warnings to.
 */
#include <tolvmira-qt/services/debug_message.h>

Q_LOGGING_CATEGORY(debugMessage, "debug.message")
