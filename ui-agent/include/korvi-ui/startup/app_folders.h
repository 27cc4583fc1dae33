// The desktop app's well-known folders in the widget library's path registry (UIPathManager):
// "resource_path" the bundle's resources, "log_path" where the app's log goes, "user_data_path" the
// daemon's working space; each cleaned (QDir::cleanPath) before it is stored. GUI thread only.
#pragma once

namespace korvi::ui {

// Registers the three folders and creates "user_data_path"; a folder that cannot be created is
// left to the windows that need it.
void initializeAppPaths();

}  // namespace korvi::ui
