/*
 * Pins down the state file itself: its exact bytes, the refusals for damaged or unsupported files,
 * and the owner that is recorded on writing. Most tests put a stored sample in place or write a
 * state, load it through the public functions and compare fields or message texts. The file is a
 * 64-byte header followed by a JSON list of state name, pid, program name and rollback mark, and
 * the byte offsets used below rest on that layout.
 */
#include <tolvdedup-engine/repository/repo_state.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/util/exception.h>

#include <tolvdedup-engine/testing/repo_test_util.h>

namespace DedupEngine {
namespace {

namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;
using testing::golden;
using testing::readFile;
using testing::Says;
using testing::TempRepo;
using testing::writeFile;
using tolvkit::testing::raisedMessage;

// The 16 bytes 0x10 to 0x1F, the same UUID that the stored samples carry.
const std::string kUuid = [] {
  std::string uuid;
  for (int i = 0x10; i < 0x20; ++i) uuid.push_back(static_cast<char>(i));
  return uuid;
}();

TEST(RepoState, WrittenReadyFileMatchesGoldenBytes) {
  TempRepo repo;
  auto header = std::make_unique<RepoStateHeader>(CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
  // A new header makes up its own UUID, so it has to be set for the bytes to match the sample.
  header->setUUID(kUuid);
  write_repo_state(repo.root(), RepoState::READY, /*rollback=*/true, std::move(header));
  // Ready records no owner whatever the rollback argument says.
  EXPECT_EQ(readFile(repo.data("repo_state")), golden("repo_state_ready.bin"));
  // The write must not leave its temporary file behind.
  EXPECT_FALSE(std::filesystem::exists(repo.data("repo_state.temp")));
}

TEST(RepoState, ReadsOwnerFieldsAndConfiguration) {
  TempRepo repo;
  writeFile(repo.data("repo_state"), golden("repo_state_write_rollback.bin"));
  const StateInfo info = load_repo_state(repo.root(), OpenAction::Control);
  EXPECT_EQ(info.state, RepoState::WRITE);
  // Loading only reports the owner. Whether pid 4242 runs is not asked here; that is left to
  // check_busy.
  EXPECT_EQ(info.pid, 4242);
  EXPECT_EQ(info.cmd, "KorviBackupEngine");
  EXPECT_TRUE(info.rollback);
  const RepoConfig config = parse_header_config(*info.header);
  EXPECT_EQ(config.version, (std::pair<uint16_t, uint16_t>{1, 2}));
  EXPECT_EQ(config.uuid, kUuid);
  EXPECT_EQ(config.compress, CompressAlgorithm::None);
  EXPECT_EQ(config.encrypt, EncryptAlgorithm::None);
  EXPECT_FALSE(config.hasCompress());
  EXPECT_FALSE(config.hasEncrypt());

  EXPECT_EQ(loadRepoState(repo.root()), (std::pair<RepoState, int>{RepoState::WRITE, 4242}));
  EXPECT_EQ(loadRepoConfig(repo.root()).uuid, kUuid);
  writeFile(repo.data("repo_state"), golden("repo_state_ready.bin"));
  EXPECT_EQ(getRepoAlgorithm(repo.root()),
            (std::pair<CompressAlgorithm, EncryptAlgorithm>{CompressAlgorithm::V2, EncryptAlgorithm::Encrypted}));
}

TEST(RepoState, RefusesDamagedFilesWithTheirTexts) {
  TempRepo repo;
  const std::string path = repo.data("repo_state");
  // Puts the sample in place at once and returns the load as a function, so the file is there
  // before raisedMessage runs it.
  auto load = [&](const char* fixture) {
    writeFile(path, golden(fixture));
    return [&] { load_repo_state(repo.root(), OpenAction::Read); };
  };
  // State names are matched with their case: "ready" is valid, "Ready" is not.
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>(load("repo_state_bad_name.bin")), Says("bad repo stat [Ready]"));
  // The flags show which entry has the wrong type; here only the pid is not an integer.
  EXPECT_THAT(raisedMessage<dex::DedupException>(load("repo_state_bad_types.bin")),
              Says("invalid repo state isString[1], isInt[0], isString[1], isBool[1]"));
  EXPECT_THAT(raisedMessage<dex::DedupException>(load("repo_state_empty_body.bin")),
              Says("invalid repo state [0], should be 4 entries."));
  EXPECT_THAT(raisedMessage<dex::DedupException>(load("repo_state_three_entries.bin")),
              Says("invalid repo state [3], should be 4 entries."));
  EXPECT_THAT(raisedMessage<dex::DedupException>(load("repo_state_not_json.bin")),
              Says("failed to parse repo size [[not json]"));
  // The header promises 30 bytes of body and only 21 follow, so the file is refused as cut short.
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>(load("repo_state_short_body.bin")),
              Says("failed to read repo_state, size not enough read_len:[21], data_size[30]"));
  EXPECT_THAT(raisedMessage<dex::NotSupportNewerVersion>(load("repo_state_storage_major.bin")),
              Says("storage major version not support[1][" + path + "]"));

  // One flipped body byte: the body CRC refuses it.
  std::string bytes = golden("repo_state_ready.bin");
  // Byte 66 is the third byte of the body, the r in ["ready". The flip makes it an s, which is
  // still valid JSON, so the checksum has to catch it.
  bytes[66] ^= 0x01;
  writeFile(path, bytes);
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { load_repo_state(repo.root(), OpenAction::Read); }),
              ::testing::HasSubstr("invalid composition record head CRC["));
  // One flipped header byte: the header CRC refuses it.
  bytes = golden("repo_state_ready.bin");
  // Byte 20 lies within the UUID, where any value is well formed, so nothing but the header
  // checksum can notice the change.
  bytes[20] ^= 0x01;
  writeFile(path, bytes);
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { load_repo_state(repo.root(), OpenAction::Read); }),
              Says("Invalid header crc[" + path + "]"));
  std::filesystem::remove(path);
  EXPECT_THROW(load_repo_state(repo.root(), OpenAction::Read), ex::FileNotExist);
}

TEST(RepoState, VersionsAcceptedPerOpenAction) {
  TempRepo repo;
  const std::string path = repo.data("repo_state");
  writeFile(path, golden("repo_state_v1_1.bin"));
  EXPECT_NO_THROW(load_repo_state(repo.root(), OpenAction::Read));
  EXPECT_NO_THROW(load_repo_state(repo.root(), OpenAction::Control));
  // An older minor can be read and moved through states, which an upgrade relies on, but not
  // opened for writing.
  EXPECT_THROW(load_repo_state(repo.root(), OpenAction::Write), dex::NotSupportOlderVersion);
  writeFile(path, golden("repo_state_v2_0.bin"));
  // A newer major version is refused for all three actions, even for reading.
  for (auto action : {OpenAction::Read, OpenAction::Control, OpenAction::Write}) {
    EXPECT_THROW(load_repo_state(repo.root(), action), dex::NotSupportNewerVersion);
  }
  writeFile(path, golden("repo_state_ready.bin"));
  for (auto action : {OpenAction::Read, OpenAction::Control, OpenAction::Write}) {
    EXPECT_NO_THROW(load_repo_state(repo.root(), action));
  }
}

TEST(RepoState, NamesAndAlgorithmChecks) {
  // These names are stored in the file, so changing one would make existing files with that state
  // unreadable.
  const std::pair<RepoState, const char*> names[] = {
      {RepoState::READY, "ready"},
      {RepoState::WRITE, "write"},
      {RepoState::WRITE_FLUSH, "write-flush"},
      {RepoState::WRITE_CLEAR, "write-clear"},
      {RepoState::UNLINK, "unlink"},
      {RepoState::UNLINK_PAUSE, "unlink-pause"},
      {RepoState::UNLINK_FLUSH, "unlink-flush"},
      {RepoState::UPGRADE, "upgrade"},
      {RepoState::UPGRADE_FLUSH, "upgrade-flush"},
      {RepoState::CHECK, "check"},
      {RepoState::READ_ONLY, "read-only"},
      {RepoState::UNLINK_FILE_INDEX, "unlink-file-index"},
      {RepoState::UNLINK_FILE_INDEX_FLUSH_CLEAN_LOCAL, "unlink-file-index-flush-clean-local"},
  };
  for (const auto& [state, name] : names) EXPECT_STREQ(state_to_str(state), name);
  // 3 is not a state of its own, and the number is shown because there is no name to print.
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([] { state_to_str(static_cast<RepoState>(3)); }),
              Says("bad repo stat [3]"));

  RepoConfig config;
  const std::pair<int, bool> compress[] = {{0, false}, {1, true}, {2, true}};
  for (const auto& [value, expected] : compress) {
    config.compress = static_cast<CompressAlgorithm>(value);
    EXPECT_EQ(config.hasCompress(), expected) << value;
  }
  // A value out of range throws and is not taken for "no compression", which is 0 alone.
  config.compress = static_cast<CompressAlgorithm>(3);
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { config.hasCompress(); }),
              Says("invalid workflow, comprsess algorithm [3]"));
  config.encrypt = EncryptAlgorithm::Encrypted;
  EXPECT_TRUE(config.hasEncrypt());
  config.encrypt = static_cast<EncryptAlgorithm>(2);
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { config.hasEncrypt(); }),
              Says("invalid workflow, encrypt algorithm [2]"));
}

TEST(RepoState, HeaderKeepsItsUuidAndRefusesOtherSizes) {
  RepoStateHeader a(CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
  RepoStateHeader b(CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
  EXPECT_EQ(a.getUUID().size(), 16u);
  // Two headers built from the same arguments still differ, since each gets a UUID of its own.
  EXPECT_NE(a.getUUID(), b.getUUID());
  EXPECT_EQ(a.getVer(), (std::pair<uint16_t, uint16_t>{1, 2}));
  EXPECT_EQ(a.getStorageMajor(), 0u);
  // 15 and 17 sit on either side of the one accepted length, 16.
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { a.setUUID(std::string(15, 'x')); }),
              Says("Invalid repo uuid (size: 15)"));
  EXPECT_THROW(a.setUUID(std::string(17, 'x')), dex::DedupException);

  // The UUID written at creation is read back byte for byte.
  TempRepo repo;
  auto header = std::make_unique<RepoStateHeader>(CompressAlgorithm::None, EncryptAlgorithm::None);
  const std::string uuid = header->getUUID();
  write_repo_state(repo.root(), RepoState::READ_ONLY, false, std::move(header));
  EXPECT_EQ(loadRepoConfig(repo.root()).uuid, uuid);
}

TEST(RepoState, OwnedStateRecordsThisProcess) {
  TempRepo repo;
  auto header = std::make_unique<RepoStateHeader>(CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
  write_repo_state(repo.root(), RepoState::UPGRADE, true, std::move(header));
  const StateInfo info = load_repo_state(repo.root(), OpenAction::Control);
  EXPECT_EQ(info.state, RepoState::UPGRADE);
  EXPECT_EQ(info.pid, static_cast<int>(::getpid()));
  EXPECT_EQ(info.cmd, "engine_repository_test");
  EXPECT_TRUE(info.rollback);
  // Skips the header to compare the body as text, which also fixes the order of the entries and
  // the absence of spaces.
  const std::string body = readFile(repo.data("repo_state")).substr(64);
  EXPECT_EQ(body, "[\"upgrade\"," + std::to_string(::getpid()) + ",\"engine_repository_test\",true]");

  // An unknown state is refused before anything is written.
  auto other = std::make_unique<RepoStateHeader>(CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
  EXPECT_THROW(write_repo_state(repo.root(), static_cast<RepoState>(5), false, std::move(other)), ex::InvalidArgument);
  // The state written earlier is still there, so the refused write did not touch the file.
  EXPECT_EQ(loadRepoState(repo.root()).first, RepoState::UPGRADE);
}

}  // namespace
}  // namespace DedupEngine
