// A folder only this user can reach, inside a folder every user can write to (the temporary folder).
// Never throws.
#pragma once

#include <QtCore/QString>

// Makes `parent`/`name` with mode 0700 when missing. True only when it is then a real folder (not a link)
// owned by this process's user, with its mode set to 0700; a link, a file, or another user's folder is
// refused untouched. `name` is one path component.
bool makePrivateFolder(QString const& parent, QString const& name);
