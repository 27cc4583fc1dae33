#include <korvi-daemon/backup/global_stream.h>

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include <tolvkit/exception/exception.h>

namespace {

// What the dedup stream adapter would be made from; the holder never uses a stream's operations.
class RecordedStream : public Helper::Stream {
 public:
  explicit RecordedStream(std::array<std::string, 4> texts)
      : Helper::Stream(texts[0], texts[1], texts[2], texts[3]), texts(std::move(texts)) {}
  std::array<std::string, 4> texts;

  void create(std::shared_ptr<DedupEngine::CryptoKeyStore>) override { unused(); }
  bool waitStream(int, int) override { return unused(); }
  void createRepositoryIfNotExists(const std::string&, bool&) override { unused(); }
  void updateProgress() override { unused(); }
  void setRateLimitation(const std::vector<tolvkit::TimeRate>&) override { unused(); }
  bool isOpen() const override { return unused(); }
  void close() override { unused(); }
  void open(const std::string&, const std::string&, bool, tolvkit::ChargeInfo::Type) override { unused(); }
  void read(uint64_t, uint64_t, char*) override { unused(); }
  void write(uint64_t, uint64_t, const char*) override { unused(); }
  void checkpoint(uint64_t) override { unused(); }

 private:
  [[noreturn]] static bool unused() { throw std::logic_error("the holder must not use the stream"); }
};

Helper::Stream* makeRecorded(const std::string& account, const std::string& token, const std::string& key,
                             const std::string& agent) {
  if (token == "refused") throw std::runtime_error("engine refused the stream");
  return new RecordedStream({account, token, key, agent});
}

TEST(GlobalStreamTest, SetupHoldsTheStreamUntilTeardown) {
  GlobalStream holder(&makeRecorded);
  EXPECT_EQ(holder.get().first, nullptr);
  EXPECT_EQ(holder.get().second, "");

  const std::shared_ptr<Helper::Stream> made = holder.setup("1001", "dedup-token", "private-key", "agent-7");
  auto* recorded = dynamic_cast<RecordedStream*>(made.get());
  ASSERT_NE(recorded, nullptr);
  EXPECT_EQ(recorded->texts, (std::array<std::string, 4>{"1001", "dedup-token", "private-key", "agent-7"}));
  EXPECT_EQ(holder.get().first, made);
  EXPECT_EQ(holder.get().second, "dedup-token");

  holder.teardown();
  EXPECT_EQ(holder.get().first, nullptr);
  EXPECT_EQ(holder.get().second, "");
  // A stage still writing keeps the stream alive through its own reference.
  EXPECT_EQ(made.use_count(), 1);
}

TEST(GlobalStreamTest, AFailedCreationKeepsThePreviousStream) {
  GlobalStream holder(&makeRecorded);
  const auto first = holder.setup("1001", "first-token", "key", "agent");
  EXPECT_THROW(holder.setup("1001", "refused", "key", "agent"), std::runtime_error);
  EXPECT_EQ(holder.get().first, first);
  EXPECT_EQ(holder.get().second, "first-token");

  holder.setFactory([](const std::string&, const std::string&, const std::string&, const std::string&) {
    return static_cast<Helper::Stream*>(nullptr);
  });
  EXPECT_THROW(holder.setup("1001", "second-token", "key", "agent"), tolvkit::exception::Exception);
  EXPECT_EQ(holder.get().second, "first-token");

  GlobalStream bare;
  EXPECT_THROW(bare.setup("1001", "token", "key", "agent"), tolvkit::exception::Exception);
  EXPECT_EQ(bare.get().first, nullptr);
}

}  // namespace
