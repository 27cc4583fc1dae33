/*
 * Supplies the appearance interface on Linux by reading the style from the user's global defaults
 * file below the platform root and the version from the sw_vers command. Nothing is cached between
 * queries: each one opens the file or runs the command again. A watch remembers the style it
 * started with, compares it with the file on a timer and calls back on a difference. The timer
 * needs a running event loop in the thread that created the watch.
 */
#include <korvi-ui/platform/appearance.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include <QtCore/QFile>
#include <QtCore/QObject>
#include <QtCore/QTimer>
#include <QtCore/QXmlStreamReader>

#include <korvi-daemon/mac-utils/cmd_runner.h>
#include <korvi-daemon/mac-utils/command.h>
#include <korvi-daemon/mac-utils/executor.h>
#include <korvi-daemon/platform/system_paths.h>

namespace korvi::ui {

namespace {

constexpr const char* kStyleKey = "AppleInterfaceStyle";

// An empty HOME counts as unset and the user database is asked instead. If that has no entry
// either, the result is empty and the defaults file is sought at /Library/Preferences.
std::string homeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

std::string globalDefaultsFile() {
  return Platform::systemPath(homeFolder() + "/Library/Preferences/.GlobalPreferences.plist");
}

// The string value of `key` in the top-level dictionary of an XML property list; absent when the
// file is missing, unreadable, not such a list, or the value is not a string.
std::optional<std::string> readStringDefault(const std::string& path, const char* key) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QXmlStreamReader xml(&file);
  if (!xml.readNextStartElement() || xml.name() != QStringLiteral("plist")) return std::nullopt;
  if (!xml.readNextStartElement() || xml.name() != QStringLiteral("dict")) return std::nullopt;
  // In a property list a value follows its key, so this is true just for the element right after
  // the matching key.
  bool wanted = false;
  while (xml.readNextStartElement()) {
    if (xml.name() == QStringLiteral("key")) {
      wanted = xml.readElementText() == QLatin1String(key);
      continue;
    }
    if (wanted) {
      if (xml.name() != QStringLiteral("string")) return std::nullopt;
      const QString value = xml.readElementText();
      // A file cut off inside the value, as during a write, counts as having no style rather than
      // a partial one.
      if (xml.hasError()) return std::nullopt;
      return value.toStdString();
    }
    // Steps over the whole value. Otherwise the reader would enter a nested dictionary and take
    // its keys for top-level ones.
    xml.skipCurrentElement();
  }
  return std::nullopt;
}

// Linux sends no appearance notification: the defaults file is looked at once a second, and a
// changed style is one change.
class PollingWatch : public AppearanceWatch {
 public:
  // `style` is the starting point for the comparison, so the style in force at the start is not
  // reported as a change.
  PollingWatch(std::function<void()> changed, std::optional<std::string> style)
      : changed_(std::move(changed)), style_(std::move(style)) {
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { look(); });
    timer_.start(1000);
  }

 private:
  void look() {
    std::optional<std::string> style = readStringDefault(globalDefaultsFile(), kStyleKey);
    // Absent and present differ too: from no style to "Dark" is a change, "Dark" written again is
    // not. A switch there and back between two looks goes unnoticed.
    if (style == style_) return;
    // Stored before the callback, so a look taken while it runs does not report the same change
    // again.
    style_ = std::move(style);
    changed_();
  }

  std::function<void()> changed_;
  std::optional<std::string> style_;
  // Declared last and so destroyed first: no timeout can reach changed_ or style_ once they are
  // gone.
  QTimer timer_;
};

class LinuxAppearance : public Appearance {
 public:
  // Empty when the command fails. Its output ends in a newline, which is cut off: "14.2.1\n"
  // becomes "14.2.1".
  std::string systemVersion() const override {
    CmdRunner runner;
    const CmdResult result =
        runner.executor.executeCmd(Command::program({"sw_vers", "-productVersion"}), 1, 10, false, true);
    if (result.exitCode != 0) return "";
    std::string version = result.output;
    while (!version.empty() && (version.back() == '\n' || version.back() == '\r' || version.back() == ' ')) {
      version.pop_back();
    }
    return version;
  }
  // Without a style the name is "Aqua", the light appearance; a set style such as "Dark" is passed
  // on as it stands.
  std::string menuBarAppearanceName() const override { return interfaceStyle().value_or("Aqua"); }
  std::optional<std::string> interfaceStyle() const override {
    return readStringDefault(globalDefaultsFile(), kStyleKey);
  }
  std::unique_ptr<AppearanceWatch> watch(std::function<void()> changed) const override {
    return std::make_unique<PollingWatch>(std::move(changed), interfaceStyle());
  }
};

}  // namespace

const Appearance& systemAppearance() {
  static const LinuxAppearance appearance;
  return appearance;
}

}  // namespace korvi::ui
