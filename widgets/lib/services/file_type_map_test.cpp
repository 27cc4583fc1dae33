/*
 * Looks up icon names for a table of extensions, then shows that separate FileTypeMap objects work
 * on one map. That second test changes process-wide state, so it puts the empty extension back on
 * "xxx", which the table's empty cases expect if they run later. Its "pages" and "key" mappings
 * stay behind, so no other case may count on them being unmapped.
 */
#include <tolvmira-qt/services/file_type_map.h>

#include <gtest/gtest.h>

namespace {

struct FileTypeCase {
  const char* extension;
  bool removed;
  const char* icon;
};

void PrintTo(const FileTypeCase& c, std::ostream* out) { *out << '"' << c.extension << "\" removed " << c.removed; }

class FileTypeMapTest : public ::testing::TestWithParam<FileTypeCase> {};

TEST_P(FileTypeMapTest, NamesTheIcon) {
  const FileTypeCase& c = GetParam();
  EXPECT_EQ(FileTypeMap::getInstance().getFiletypeMapping(QString::fromLatin1(c.extension), c.removed),
            QString::fromLatin1(c.icon));
}

// ac3 stands in both the audio and the video row, so its case pins that the later row wins.
INSTANTIATE_TEST_SUITE_P(
    Table, FileTypeMapTest,
    ::testing::Values(FileTypeCase{"JPG", false, "image.png"}, FileTypeCase{"Jpg", false, "image.png"},
                      FileTypeCase{"Mp3", false, "audio.png"}, FileTypeCase{"ac3", false, "video.png"},
                      FileTypeCase{"tar", false, "zip.png"}, FileTypeCase{"gz", false, "zip.png"},
                      FileTypeCase{"tar.gz", false, "xxx.png"}, FileTypeCase{"", false, "xxx.png"},
                      FileTypeCase{"", true, "xxx_removed.png"}, FileTypeCase{"nope", true, "xxx_removed.png"},
                      FileTypeCase{"pdf", true, "pdf_removed.png"}, FileTypeCase{"xlsx", false, "xls.png"},
                      FileTypeCase{"dvr-ms", false, "video.png"}, FileTypeCase{"MDB", true, "acc_removed.png"}));

TEST(FileTypeMapSharedTest, EveryObjectSharesOneMapAndAMappingReplacesTheOldType) {
  FileTypeMap first;
  first.mappingFile(QStringLiteral("doc"), QStringLiteral("pages  key"));
  FileTypeMap& shared = FileTypeMap::getInstance();
  // Mapped through one object and read through another in capitals, so both the sharing and the
  // case-blind key are needed to pass.
  EXPECT_EQ(shared.getFiletypeMapping(QStringLiteral("PAGES"), false), QStringLiteral("doc.png"));
  // Two spaces in a row map the empty extension.
  EXPECT_EQ(shared.getFiletypeMapping(QString(), false), QStringLiteral("doc.png"));
  // A new object fills the table again, but extensions outside it keep what was mapped.
  FileTypeMap second;
  EXPECT_EQ(second.getFiletypeMapping(QStringLiteral("key"), false), QStringLiteral("doc.png"));
  // The empty extension back on the fallback's own name, which answers as an unmapped one does.
  second.mappingFile(QStringLiteral("xxx"), QString());
  // A built-in extension is not disturbed by the mappings above.
  EXPECT_EQ(second.getFiletypeMapping(QStringLiteral("jpeg"), true), QStringLiteral("image_removed.png"));
}

}  // namespace
