// The logging category "debug.message" that every warning of the widget library goes to. Enabled for all
// levels by default; a host program silences the library with the rule "debug.message=false".
#pragma once

#include <QtCore/QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(debugMessage)
