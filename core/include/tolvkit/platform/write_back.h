// Starting a file's write to its disk early. A writer that keeps a large file asks for it when the
// file is complete, so that its pages go out while other work runs and a later sync of the file
// system finds little left to write. Plain function, any thread.
#pragma once

namespace tolvkit {
class Path;
}  // namespace tolvkit

namespace tolvkit::platform {

// Starts writing the file's changed pages to its disk and returns without waiting for them.
// Only advice: false when the file cannot be opened or the system refuses; nothing is made
// durable by it (a sync still is what makes the file durable).
bool startWriteBack(const Path& file);

}  // namespace tolvkit::platform
