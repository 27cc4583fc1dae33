/*
 * Turns a key and a list of arguments into a shell command, using a fixed table of command lines
 * with printf-like placeholders. The arguments do not become part of the script: each placeholder
 * is rewritten as a positional parameter, and the values travel beside the script. Argument count
 * and numeric arguments are checked before a command is built, and macOS paths fixed in the
 * templates are exchanged for the platform's local ones. A second text with the arguments pasted
 * in goes along for reading. The table is a single constant instance, built on first use.
 */
#include <korvi-daemon/mac-utils/command_template.h>

#include <stdexcept>

#include <tolvkit/exception/classes.h>

#include <korvi-daemon/platform/system_paths.h>

namespace {

// Absolute macOS paths in the table's fixed text that Platform::systemPath may move.
const char* const kSystemPathsInTemplates[] = {
    "/System/Library/Filesystems/hfs.fs/Contents/Resources/hfs.util",
    "/Library/Logs/DiagnosticReports",
    "/dev/console",
    "/System/Applications/Utilities/Migration Assistant.app",
};

// "%s" takes any text. "%llu" and "%d" take decimal digits only, which getFilledCommand checks.
enum class Kind { kText, kDigits };

struct Placeholder {
  size_t length;  // in the template
  Kind kind;
};

// The placeholder starting at template[i], if any.
bool placeholderAt(const std::string& t, size_t i, Placeholder* p) {
  // compare() stops at the end of the string, so a lone '%' in last place matches nothing and is
  // copied as plain text. `i` must not lie beyond the end, or compare() throws; both callers loop
  // while i < size.
  if (t.compare(i, 2, "%s") == 0) {
    *p = {2, Kind::kText};
  } else if (t.compare(i, 4, "%llu") == 0) {
    *p = {4, Kind::kDigits};
  } else if (t.compare(i, 2, "%d") == 0) {
    *p = {2, Kind::kDigits};
  } else {
    return false;
  }
  return true;
}

// A quote cannot be escaped inside single quotes, so each one closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string singleQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The template's text for the shell with every placeholder turned into a positional
// parameter, and the kinds of its placeholders in order.
std::string compile(const std::string& t, std::vector<Kind>* kinds) {
  // Tracks which quotes surround the current position of the template, since that decides how a
  // parameter has to be written there.
  enum { kPlain, kSingle, kDouble } state = kPlain;
  bool justOpened = false;  // the last character written opened the current single quote
  std::string out;
  for (size_t i = 0; i < t.size();) {
    Placeholder p{};
    if (placeholderAt(t, i, &p)) {
      kinds->push_back(p.kind);
      // The kind is stored first, so the size is already the parameter's number, counting from 1
      // as the shell does.
      const std::string n = std::to_string(kinds->size());
      i += p.length;
      if (state == kDouble) {
        // The braces keep template text that follows from being read as part of the parameter's
        // name.
        out += "${" + n + "}";
      } else if (state == kPlain) {
        // The quotes make the value one word even where the template has none, so a bare "%s"
        // cannot carry several words. Without braces the shell reads only one digit, so this form
        // holds up to $9; the longest row takes four arguments.
        out += "\"$" + n + "\"";
      } else {
        // Leave the single quotes around the parameter, dropping a pair that would be empty.
        if (justOpened) {
          // For '%s' the opening quote is taken back and the closing one is skipped below, which
          // leaves just "$1". Text before the placeholder needs the other branch: '/dev/%s'
          // becomes '/dev/'"$1".
          out.pop_back();
        } else {
          out += '\'';
        }
        out += "\"$" + n + "\"";
        if (i < t.size() && t[i] == '\'') {
          ++i;
          state = kPlain;
        } else {
          // Template text goes on inside the single quotes, so they are opened again: '%s/'
          // becomes "$1"'/'. The `continue` keeps justOpened set, so that a placeholder coming
          // next can drop this quote too.
          out += '\'';
          justOpened = true;
          continue;
        }
      }
      justOpened = false;
      continue;
    }
    const char c = t[i++];
    out += c;
    justOpened = false;
    if (state == kPlain && c == '\'') {
      state = kSingle;
      justOpened = true;
    } else if (state == kSingle && c == '\'') {
      state = kPlain;
    } else if (state == kPlain && c == '"') {
      state = kDouble;
    } else if (state == kDouble && c == '"') {
      state = kPlain;
    } else if (state != kSingle && c == '\\' && i < t.size()) {
      // Outside single quotes a backslash takes the next character with it, so an escaped quote
      // does not change the state. Inside them it is ordinary text, as in the grep pattern with
      // \|.
      out += t[i++];
    }
  }
  return out;
}

// `text` with every "%s", "%llu" and "%d" replaced by the next argument, as printf would.
std::string pasted(const std::string& t, const std::vector<std::string>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < t.size();) {
    Placeholder p{};
    if (placeholderAt(t, i, &p)) {
      // There is no bounds check, so the caller must have compared the counts first. An argument
      // that itself contains "%s" is not expanded, because only the template is scanned.
      out += args[next++];
      i += p.length;
    } else {
      out += t[i++];
    }
  }
  return out;
}

// An empty string, a sign, a space or a hex prefix is refused. The length is not limited, so a
// value may exceed 64 bits.
bool allDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

const CommandTemplate& CommandTemplate::getInstance() {
  static const CommandTemplate table;
  return table;
}

// A row's quotes belong to the shell text and are handled by compile(). Single quotes also keep a
// `$` out of the shell's reach: in '{print $3}' the $3 is left to awk and is not the third
// argument.
CommandTemplate::CommandTemplate()
    : rows_{
          {"attach-img", "hdiutil attach -plist %s -nobrowse"},
          {"detach-img", "hdiutil detach '%s'"},
          {"hdiutil-attach", "hdiutil attach -imagekey diskimage-class=CRawDiskImage -nomount '%s' -plist"},
          {"hdiutil-detach", "hdiutil detach -force %s"},
          {"create-image", "hdiutil create -size %s -volname '%s' -layout ISOCD -fs HFS+ -type UDTO -ov '%s'"},
          {"attach-image", "hdiutil attach -kernel -readwrite -plist '%s'"},
          {"mount", "mount"},
          {"mount-disk", "diskutil mount %s"},
          {"unmount", "diskutil unmount '%s'"},
          {"unmount-disk", "diskutil unmountDisk '%s'"},
          {"force-unmount", "diskutil unmount force '%s'"},
          {"force-unmount-disk", "diskutil unmountDisk force '%s'"},
          {"eject-disk", "diskutil eject '%s'"},
          {"format-disk", "diskutil eraseDisk JHFS+ '%s' %s"},
          {"update-hfs-uuid", "/System/Library/Filesystems/hfs.fs/Contents/Resources/hfs.util -s '%s'"},
          {"get-disk-info", "diskutil info -plist '%s'"},
          {"rename-volume", "diskutil renameVolume '%s' '%s'"},
          {"enable-ownership", "diskutil enableOwnership '%s'"},
          {"list-disk", "diskutil list -plist"},
          {"list-one-disk", "diskutil list -plist '%s'"},
          {"list-physical-disk", "diskutil list -plist physical"},
          {"add-volume", "diskutil apfs addVolume '%s' APFS '%s'"},
          {"delete-volume", "diskutil apfs deleteVolume '%s'"},
          {"partition-disk", "diskutil partitionDisk %s %s"},
          {"list-apfs-disk", "diskutil apfs list -plist"},
          {"create-container", "diskutil apfs createContainer '%s'"},
          {"list-apfs-vg", "diskutil apfs listvolumegroups -plist"},
          {"list-one-apfs-vg", "diskutil apfs listvolumegroups -plist '%s'"},
          {"list-one-apfs-disk", "diskutil apfs list -plist '%s'"},
          {"list-snaphot-detail", "diskutil apfs listsnapshots '%s'"},
          {"list-snaphot-detail-plist", "diskutil apfs listsnapshots -plist '%s'"},
          {"log-show-with-filter",
           "log show --start '@%s' --end '@%s' | grep -v 'diskarbitrationd.*private'| grep "
           "'disk\\|ekwk\\|Error'"},
          {"log-show-with-start-end", "log show --start '@%s' --end '@%s'"},
          {"log-show-shutdown-cause",
           "log show --predicate 'eventMessage contains \"Previous shutdown cause\"' --last "
           "10m"},
          {"log-show-service-crash", "log show --last 10m | grep 'crash' | grep 'korvibackupdaemon'"},
          {"log-show-service-kill", "log show --last 10m | grep 'korvibackupdaemon' | grep 'PID'"},
          {"get-shutdown-time", "last -2 shutdown"},
          {"get-power-config", "pmset -g"},
          {"get-hw-info", "system_profiler SPHardwareDataType"},
          {"list-panic-diag-files", "ls /Library/Logs/DiagnosticReports/*.panic"},
          {"list-daemon-diag-files", "ls /Library/Logs/DiagnosticReports/korvibackupdaemon*"},
          {"get-folder-use-size", "du -h -d 2 '%s'"},
          {"get-volume-use-size", "df -h '%s'"},
          {"gzip", "gzip -f '%s'"},
          {"fsck", "fsck_apfs -ln '%s'"},
          {"fsck_quick", "fsck_apfs -lnq '%s'"},
          {"fsck_no_snapshot", "fsck_apfs -lnS '%s'"},
          {"get-boot", "bless --getBoot"},
          {"lsof-volume", "lsof +f -- '/dev/%s'"},
          {"lsof-mount-path", "lsof +f -- '%s'"},
          {"rsync-folder", "rsync -a '%s/' '%s'"},
          {"get-disk-usage", "du -s '%s'"},
          {"asr",
           "asr restore --source '%s' --target '%s' --erase --noprompt --puppetstring --no-personalization "
           "--no-bless"},
          {"asr-to",
           "asr restore --source '%s' --target '%s' --toSnapshot '%s' --erase --noprompt --puppetstring "
           "--no-personalization --no-bless"},
          {"asr-from-to",
           "asr restore --source '%s' --target '%s' --fromSnapshot '%s' --toSnapshot '%s' --erase "
           "--noprompt --puppetstring --no-personalization --no-bless"},
          {"create-file", "dd if=/dev/zero of='%s' bs=%llu count=%llu"},
          {"get-login-user", "last | grep 'logged in' | cut -d ' ' -f1 | sort | uniq"},
          {"get-time-machine-flag",
           "sudo -H -u '%s' bash -c 'defaults read com.apple.TimeMachine "
           "DoNotOfferNewDisksForBackup'"},
          {"set-time-machine-flag",
           "sudo -H -u '%s' bash -c 'defaults write com.apple.TimeMachine "
           "DoNotOfferNewDisksForBackup -int %d'"},
          {"disable-spotlight", "mdutil -i off -d '%s'"},
          {"disable-tmutil-volume", "tmutil addexclusion -v '%s'"},
          {"get-boot-security-level", "system_profiler SPiBridgeDataType"},
          {"get-console-user", "ls -l /dev/console | awk '{print $3}'"},
          {"open-migration-assistant", "open \"/System/Applications/Utilities/Migration Assistant.app\""},
          {"monitor-specified-process", "ps aux | grep '%s' | grep -v grep"},
          {"launch-browser", "open '%s'"},
          {"zprint", "zprint | grep korvibackup"},
      } {
  // emplace keeps the first entry, so if a key appeared twice the later row would not be found.
  for (size_t i = 0; i < rows_.size(); ++i) index_.emplace(rows_[i].first, i);
}

// An unknown key throws std::out_of_range. The reference points into the table and stays valid as
// long as the table does.
const std::string& CommandTemplate::getTemplate(const std::string& key) const { return rows_[index_.at(key)].second; }

Command CommandTemplate::getFilledCommand(const std::string& key, const std::vector<std::string>& args) const {
  const std::string& t = getTemplate(key);
  std::vector<Kind> kinds;
  std::string script = compile(t, &kinds);
  // This has to come before the loop and before pasted(), as both index one list by positions of
  // the other.
  if (kinds.size() != args.size()) {
    TOLV_THROW(tolvkit::exception::InvalidArgument, "command '%s' takes %zu arguments, not %zu", key.c_str(),
               kinds.size(), args.size());
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (kinds[i] == Kind::kDigits && !allDigits(args[i])) {
      TOLV_THROW(tolvkit::exception::InvalidArgument, "argument %zu of command '%s' is not a number", i + 1,
                 key.c_str());
    }
  }
  // Done on the compiled script, so that a quote or '%' in a local path is not read as template
  // syntax. Only the first occurrence of each path is replaced; no row holds one twice.
  for (const char* macPath : kSystemPathsInTemplates) {
    const size_t at = script.find(macPath);
    if (at == std::string::npos) continue;
    const std::string local = Platform::systemPath(macPath);
    if (local == macPath) continue;
    // The template quotes the Migration Assistant path itself; the others stand bare.
    const bool inDoubleQuotes = at > 0 && script[at - 1] == '"';
    if (inDoubleQuotes) {
      // Starts one character earlier and covers two more, to remove the double quotes as well.
      // Left in place, they would make the new single quotes part of the path.
      script.replace(at - 1, std::string(macPath).size() + 2, singleQuoted(local));
    } else {
      script.replace(at, std::string(macPath).size(), singleQuoted(local));
    }
  }
  // The readable text is made from the template and not from the script, so it shows the macOS
  // paths even where the script uses local ones.
  return Command::shell(std::move(script), args, pasted(t, args));
}
