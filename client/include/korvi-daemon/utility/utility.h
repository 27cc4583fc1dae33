// The daemon's common string, file, system, bitmap and notification-channel helpers.
// Free functions without shared state; all may run on any thread at once. Failures are
// logged (component "utility_debug") and returned as -1 or an empty text; nothing throws
// except GetAgentZRM7CompatibleBuildNumber on text that is not a number.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace AgentBackup {

// "\\?\Volume{": the prefix of a volume name, eleven characters.
extern const std::string VOLUME_NAME_PREFIX;

// --- strings ---

// Replaces every "{name}" (braces included) by callback(name). Scans left to right: the first
// "}" after a "{" closes it, so "{a{b}" asks for "a{b"; an unmatched brace stays as text.
std::string formatPlaceholder(const std::string& text, const std::function<std::string(const std::string&)>& callback);
// The non-empty pieces between occurrences of `separator`, which must not be empty.
std::vector<std::string> split(const std::string& text, const std::string& separator);
// `out` receives `text` with the first occurrence of `pattern` replaced: 0; -1 (and `out` equal
// to `text`) when the pattern does not occur.
int replace(const std::string& text, const std::string& pattern, const std::string& replacement, std::string& out);
// Without leading and trailing characters of `characters`; "" when all belong to it.
std::string trim(const std::string& text, const std::string& characters);
std::string getSystemPathsSlash();

// --- files ---

// Creates every missing folder along `path`, each with exactly the permission bits `mode`
// (whatever the process umask, which is never changed). A folder created meanwhile by someone
// else counts as created. 0, or -1; folders made before a failure stay.
int mkPath(const std::string& path, mode_t mode);
// Copies data, permission bits and extended attributes, folders recursively, cloned where the
// file system can (Platform::FileCopier). The destination must not exist. The third argument
// changes nothing. 0, or -1 after the line "cannot do fscopy from '%s' to '%s', errno %d".
int copyFile(const std::string& from, const std::string& to, bool flag);
// Removes the path with everything below it; a missing path is no error. Symbolic links are
// removed, never followed. 0, or -1 after "remove folder error %s".
int rmDir(const std::string& path);
// Removes every entry of the folder, keeping the folder; a missing folder is an error.
int rmDirContents(const std::string& path);
// Moves the path to the first free "<path>.old_<n>", n from 0. 0, or -1 after "rename path
// failed, '%s' to '%s', errno %d".
int renameToOld(const std::string& path);

// --- system ---

// The computer's name without leading and trailing blanks, tabs, line feeds and carriage
// returns (a name of only those stays as it is); "" when it cannot be read.
std::string getComputerName();
// The untrimmed first line that Platform::SystemCommands' name command prints (at most 1024
// bytes); "" when the command cannot run, its output cannot be read or it exits non-zero.
std::string getComputerNameByPlatform();
// A new random (version 4) UUID, 36 lower-case characters, from the OS random source.
std::string BoostUuid();
// The name without its first eleven and last two characters when it is longer than thirteen
// characters, else "". The prefix itself is not checked.
std::string RetrieveVolumeUuid(const std::string& volumeName);
// Logs the network configuration as one information line to the logger "network_info".
void dumpNetworkInfo();
// Blocks the calling thread (through the time seam).
void sleep(int milliseconds);
// Sets or clears FD_CLOEXEC: -1 when the flags cannot be read, else the result of setting them.
int SetFdCloexecFlag(int fd, bool on);

// --- block bitmaps: bit k (byte k / 8, least significant bit first) stands for block k ---

// Sets / clears the bit of every block the byte range [offset, offset + length) touches,
// never at or beyond bit bitmapBytes * 8.
void markIntervalUsed(int blockSize, int bitmapBytes, unsigned char* bitmap, uint64_t offset, uint64_t length);
void markIntervalUnUsed(int blockSize, int bitmapBytes, unsigned char* bitmap, uint64_t offset, uint64_t length);

// --- notification channel ---

// "agent-" then the URL without its first eight characters when it contains "https://", else
// "agent-" then the whole URL; the host of a configured notify address (getKorviNotifyAddress)
// replaces it.
std::string getNotifyHost(const std::string& apiUrl);
// Notify::CreateUrl(host, 7222 or the configured address's port, Notify::CreateAuthToken(all six
// arguments)). Errors of the signing layer (an unreadable key) pass through.
std::string getNotifyUrl(const std::string& sessionToken, const std::string& privateKey, unsigned long long deviceId,
                         const std::string& host, bool tokenInHeader, bool introspect);

// --- installers of other systems (case-sensitive tests on the OS name) ---

// "deb", "rpm", "msi" or "".
std::string GetInstallerExtension(const std::string& osName);
// "deb.zip", "rpm.zip", "msi" or "".
std::string GetDistroInstallerExtension(const std::string& osName);
// The leading decimal number modulo 10000 with at least four digits ("42" -> "0042"); text that
// does not begin with a number throws std::invalid_argument (std::out_of_range when too big).
std::string GetAgentZRM7CompatibleBuildNumber(const std::string& build);

}  // namespace AgentBackup
