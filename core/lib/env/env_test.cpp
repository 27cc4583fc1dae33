/*
 * Checks the environment getters and setters against values placed in the real environment or in
 * the process's own settings. ScopedEnv gives each test a known starting value and puts the
 * earlier state back when it goes out of scope. Inside such a scope, tests call setenv directly to
 * change the value between reads. That works only while the process has no setting of its own for
 * the name, since getProcessEnv prefers that setting to the environment.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <tolvkit/config/process_env.h>
#include <tolvkit/env/env.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/log/log.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

namespace ex = tolvkit::exception;
using tolvkit::testing::ScopedEnv;

namespace {

// The variable as this process's readers and children see it.
std::optional<std::string> envOf(const char* name) { return tolvkit::getProcessEnv(name); }

// Cuts everything up to and including the first space, so that tests can compare the message
// without the text put before it. With no space at all, npos + 1 wraps to 0 and the whole text is
// returned.
std::string suffixAfterPrefix(const std::exception& e) {
  const std::string what = e.what();
  return what.substr(what.find(' ') + 1);
}

using tolvkit::testing::readFile;

// The other tests rely on this: leaving a scope must bring back both an earlier value and the
// absence of one.
TEST(EnvTest, ScopedEnvRestoresValueAndAbsence) {
  ScopedEnv outer("KORVI_TEST_SCOPED", "before");
  {
    // nullopt hides the outer value for the length of the block, which is different from setting
    // an empty string.
    ScopedEnv inner("KORVI_TEST_SCOPED", std::nullopt);
    EXPECT_EQ(envOf("KORVI_TEST_SCOPED"), std::nullopt);
    ScopedEnv fresh("KORVI_TEST_SCOPED_NEW", "x");
  }
  EXPECT_EQ(envOf("KORVI_TEST_SCOPED"), "before");
  EXPECT_EQ(envOf("KORVI_TEST_SCOPED_NEW"), std::nullopt);
}

// The config and log paths are built from the working space, so each case checks that they follow
// it.
TEST(EnvTest, WorkingSpaceConfigAndLogPaths) {
  {
    ScopedEnv unset("KORVI_WORKING_SPACE", std::nullopt);
    EXPECT_EQ(tolvkit::getWorkingSpacePath().posix_str(), "/Library/Tolvern/Korvi Backup");
    EXPECT_EQ(tolvkit::getConfigPath().posix_str(), "/Library/Tolvern/Korvi Backup/config.txt");
    EXPECT_EQ(tolvkit::getLogDirPath().posix_str(), "/Library/Tolvern/Korvi Backup/log");
  }
  {
    // Set but empty must behave as unset; otherwise the config file would be looked for relative
    // to an empty path.
    ScopedEnv empty("KORVI_WORKING_SPACE", "");
    EXPECT_EQ(tolvkit::getWorkingSpacePath().posix_str(), tolvkit::MAC_WORKING_SPACE_PATH);
  }
  // The trailing slash stays in the working space path itself, but joining a name to it must not
  // double the slash.
  ScopedEnv set("KORVI_WORKING_SPACE", "/srv/ws/");
  EXPECT_EQ(tolvkit::getWorkingSpacePath().posix_str(), "/srv/ws/");
  EXPECT_EQ(tolvkit::getConfigPath().posix_str(), "/srv/ws/config.txt");
  EXPECT_EQ(tolvkit::getLogDirPath().posix_str(), "/srv/ws/log");
  // Read afresh at every call.
  ::setenv("KORVI_WORKING_SPACE", "/other", 1);
  EXPECT_EQ(tolvkit::getConfigPath().posix_str(), "/other/config.txt");
}

TEST(EnvTest, Constants) {
  EXPECT_STREQ(tolvkit::WORKING_SPACE_FOLDER_NAME, "KorviBackupAgent");
  EXPECT_STREQ(tolvkit::INSTANT_RESTORE_FOLDER_NAME, "@InstantRestore");
  EXPECT_STREQ(tolvkit::INSTANT_RESTORE_FUSE_NAME, "@FuseMountpoint");
  // The + needs UMBRIXA_PROXY to be a string object; two plain character pointers could not be
  // added.
  EXPECT_EQ(tolvkit::UMBRIXA_PROXY + "/restore/v1/stream", "/umbrixa-proxy/restore/v1/stream");
}

TEST(EnvTest, SwiftTokenByInternalIsExactlyTrue) {
  // Also sets aside a value the process may have set earlier, which would otherwise hide the
  // setenv calls below.
  ScopedEnv guard("SWIFT_TOKEN_INTERNAL", std::nullopt);
  EXPECT_FALSE(tolvkit::getEnvSwiftTokenByInternal());
  // Near misses: other case, a number, empty, and a trailing space, which shows that the value is
  // not trimmed.
  for (const char* no : {"TRUE", "1", "True", "", "true "}) {
    ::setenv("SWIFT_TOKEN_INTERNAL", no, 1);
    EXPECT_FALSE(tolvkit::getEnvSwiftTokenByInternal()) << "[" << no << "]";
  }
  // From here on the process's own setting answers the reads. The last setenv left "true " in the
  // environment, so reading "true" shows that the setter's value wins. The setenv loop has to come
  // first, as its values would be hidden after this call.
  tolvkit::setEnvSwiftTokenByInternal(true);
  EXPECT_EQ(envOf("SWIFT_TOKEN_INTERNAL"), "true");
  EXPECT_TRUE(tolvkit::getEnvSwiftTokenByInternal());
  tolvkit::setEnvSwiftTokenByInternal(false);
  EXPECT_EQ(envOf("SWIFT_TOKEN_INTERNAL"), "false");
  EXPECT_FALSE(tolvkit::getEnvSwiftTokenByInternal());
}

TEST(EnvTest, ServiceNamesWithDefaults) {
  struct Case {
    const char* variable;
    // A plain function pointer is enough, since the one lambda in the table captures nothing; it
    // turns a Path into the string the other readers return.
    std::string (*read)();
    const char* fallback;
  };
  const Case cases[] = {
      {"UMBRIXA_BIN_PATH", [] { return tolvkit::getEnvUmbrixaBinPath().posix_str(); }, "/umbrixa_dedup_engine/bins"},
      {"KORVIAGENT_NAME", tolvkit::getAppName, "KorviBackupAgent"},
      {"KORVIAGENT_VERSION", tolvkit::getAppVersion, "0.0.0-0000"},
  };
  for (const Case& c : cases) {
    {
      ScopedEnv unset(c.variable, std::nullopt);
      EXPECT_EQ(c.read(), c.fallback) << c.variable;
    }
    {
      // Empty takes the same fallback as unset, for each variable in the table.
      ScopedEnv empty(c.variable, "");
      EXPECT_EQ(c.read(), c.fallback) << c.variable;
    }
    ScopedEnv set(c.variable, "given-value");
    EXPECT_EQ(c.read(), "given-value") << c.variable;
  }
}

TEST(EnvTest, LaunchModeAndRebuildCacheFlags) {
  {
    ScopedEnv unset("SERVICE_LAUNCH_MODE", std::nullopt);
    EXPECT_FALSE(tolvkit::getServiceLaunchMode());
    // The three guards on one name are stacked in the same block and undone in reverse order, so
    // the value from before the block returns last.
    ScopedEnv korvi("SERVICE_LAUNCH_MODE", "KORVI");
    EXPECT_FALSE(tolvkit::getServiceLaunchMode());
    ScopedEnv solo("SERVICE_LAUNCH_MODE", "KORVI_SOLO");
    EXPECT_TRUE(tolvkit::getServiceLaunchMode());
  }
  // Unset counts as true here, the opposite of the launch mode above. Once a value is present only
  // "true" gives true, so "TRUE" ends as false.
  ScopedEnv rebuild("backup_need_rebuild_cache", std::nullopt);
  EXPECT_TRUE(tolvkit::getEnvBackupNeedRebuildCache());
  ::setenv("backup_need_rebuild_cache", "true", 1);
  EXPECT_TRUE(tolvkit::getEnvBackupNeedRebuildCache());
  ::setenv("backup_need_rebuild_cache", "false", 1);
  EXPECT_FALSE(tolvkit::getEnvBackupNeedRebuildCache());
  ::setenv("backup_need_rebuild_cache", "TRUE", 1);
  EXPECT_FALSE(tolvkit::getEnvBackupNeedRebuildCache());
}

// Both readers share one parser, so each input runs through both; the variable name in the message
// tells them apart.
TEST(EnvTest, ServiceVersions) {
  struct Case {
    const char* variable;
    uint16_t (*read)();
  };
  const Case cases[] = {{"backup_service_version", tolvkit::getEnvBackupServiceVersion},
                        {"restore_service_version", tolvkit::getEnvRestoreServiceVersion}};
  for (const Case& c : cases) {
    ScopedEnv guard(c.variable, std::nullopt);
    EXPECT_EQ(c.read(), 1) << c.variable;
    ::setenv(c.variable, "", 1);
    EXPECT_EQ(c.read(), 1) << c.variable;
    ::setenv(c.variable, "3", 1);
    EXPECT_EQ(c.read(), 3) << c.variable;
    ::setenv(c.variable, "65537", 1);  // cut to 16 bits
    EXPECT_EQ(c.read(), 1) << c.variable;
    // Each input fails in its own way: no digits, trailing text, a sign, a leading space, and a
    // number too large for 64 bits.
    for (const char* bad : {"abc", "12abc", "-1", " 7", "99999999999999999999999"}) {
      ::setenv(c.variable, bad, 1);
      try {
        c.read();
        FAIL() << c.variable << " [" << bad << "] not refused";
      } catch (const ex::Exception& e) {
        // The handler would also catch derived classes, so the name check pins the type to
        // Exception itself.
        EXPECT_EQ(e.getExceptionName(), "tolvkit::exception::Exception");
        // Compares only the start, up to "what[", because the reason that follows differs between
        // malformed and out-of-range input.
        EXPECT_EQ(suffixAfterPrefix(e).rfind(
                      std::string("Invalid service version[") + c.variable + "][" + bad + "] what[", 0),
                  0U)
            << e.what();
      }
    }
  }
}

TEST(EnvTest, MissingSettingsAreLoggedAtErrorLevel) {
  tolvkit::testing::TempDir dir;
  const std::string log = dir.file("env.log");
  ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, log, dir.file("none.debug"), "", 10, Logger::THREAD_SAFE), 0);
  {
    // One setting is unset and the other empty, so both forms of missing are shown to be logged.
    ScopedEnv version("restore_service_version", std::nullopt);
    ScopedEnv rebuild("backup_need_rebuild_cache", "");
    tolvkit::getEnvRestoreServiceVersion();
    tolvkit::getEnvBackupNeedRebuildCache();
  }
  // The logger is shut down before its file is read, and before dir, declared first, goes out of
  // scope.
  Logger::Destroy(Logger::DEFAULT_NAME);
  const std::string text = readFile(log);
  EXPECT_NE(text.find("[ERROR][env.cpp:"), std::string::npos) << text;
  EXPECT_NE(text.find("} WARNING: No ENV[restore_service_version]. ONLY valid when unittest.\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("} WARNING: No ENV backup_need_rebuild_cache. ONLY valid when unittest.\n"), std::string::npos)
      << text;
}

TEST(EnvTest, RegionUrls) {
  // The setters below write process settings that outlive the call; these guards keep them from
  // reaching later tests.
  ScopedEnv key("KORVI_KEY_SERVICE_URL", std::nullopt);
  ScopedEnv service("KORVISERVICE_URL", std::nullopt);
  for (const char* region : {"us", "eu", "tw", "dev", "qa", "staging"}) {
    tolvkit::setKorviURLEnv(region);
    // Copied before the internal setter overwrites the same variable.
    const std::string publicUrl = envOf("KORVISERVICE_URL").value_or("");
    EXPECT_EQ(envOf("KORVI_KEY_SERVICE_URL"), "https://key." + std::string(region) + ".korvi.example");
    EXPECT_EQ(publicUrl, "https://backup." + std::string(region) + ".korvi.example");
    tolvkit::setKorviInternalURLEnv(region);
    EXPECT_EQ(envOf("KORVI_KEY_SERVICE_URL"), "https://key." + std::string(region) + ".korvi.example");
    EXPECT_EQ(envOf("KORVISERVICE_URL"), "https://backup-internal." + std::string(region) + ".korvi.example");
  }
  // Empty, wrong case and an unlisted region; the lookup does no folding and has no default.
  for (const char* bad : {"", "US", "jp"}) {
    try {
      tolvkit::setKorviURLEnv(bad);
      FAIL() << "[" << bad << "] accepted";
    } catch (const ex::Exception& e) {
      EXPECT_EQ(suffixAfterPrefix(e), "unknown region: [" + std::string(bad) + "]");
    }
    EXPECT_THROW(tolvkit::setKorviInternalURLEnv(bad), ex::Exception);
  }
  // The refused regions must leave the last accepted one, "staging" with its internal address, in
  // place.
  EXPECT_EQ(envOf("KORVISERVICE_URL"), "https://backup-internal.staging.korvi.example");
}

TEST(EnvTest, PodNamesFromHostname) {
  {
    ScopedEnv host("HOSTNAME", "backup-worker-3");
    EXPECT_EQ(tolvkit::getPodPrefixName(), "backup-worker");
    EXPECT_EQ(tolvkit::getPodReplicaName(), "3");
    EXPECT_EQ(tolvkit::getDeploymentPodPrefixName(), "backup");
  }
  {
    // Four fields: the deployment prefix drops two, the pod prefix drops one, and the replica name
    // is the last one, which need not be a number.
    ScopedEnv host("HOSTNAME", "backup-api-7d9f-x2k4q");
    EXPECT_EQ(tolvkit::getDeploymentPodPrefixName(), "backup-api");
    EXPECT_EQ(tolvkit::getPodPrefixName(), "backup-api-7d9f");
    EXPECT_EQ(tolvkit::getPodReplicaName(), "x2k4q");
  }
  {
    ScopedEnv host("HOSTNAME", "worker-0");
    EXPECT_EQ(tolvkit::getPodPrefixName(), "worker");
    EXPECT_EQ(tolvkit::getPodReplicaName(), "0");
    // Two fields are enough for the other two getters, but dropping two here would leave nothing.
    EXPECT_THROW(tolvkit::getDeploymentPodPrefixName(), ex::InvalidArgument);
  }
  // One field only, an empty last field, and an empty first field.
  for (const char* bad : {"single", "worker-", "-3"}) {
    ScopedEnv host("HOSTNAME", bad);
    try {
      tolvkit::getPodPrefixName();
      FAIL() << "[" << bad << "] accepted";
    } catch (const ex::InvalidArgument& e) {
      EXPECT_EQ(suffixAfterPrefix(e), "error: env HOSTNAME is not statefulset");
    }
    EXPECT_THROW(tolvkit::getPodReplicaName(), ex::InvalidArgument) << bad;
  }
  // Unset and empty both count as a missing host name and raise NotFound, not the InvalidArgument
  // of a malformed one.
  for (const std::optional<std::string>& missing : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv host("HOSTNAME", missing);
    try {
      tolvkit::getPodReplicaName();
      FAIL() << "not thrown";
    } catch (const ex::NotFound& e) {
      EXPECT_EQ(e.getExceptionName(), "tolvkit::exception::NotFound");
      EXPECT_EQ(suffixAfterPrefix(e), "error: env HOSTNAME not found");
    }
    EXPECT_THROW(tolvkit::getPodPrefixName(), ex::NotFound);
    EXPECT_THROW(tolvkit::getDeploymentPodPrefixName(), ex::NotFound);
  }
}

}  // namespace
