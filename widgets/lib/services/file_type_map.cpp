/*
 * Turns a file extension, in any letter case, into the name of an icon file. The table is a static
 * shared by every FileTypeMap object, not a member; each constructor writes the built-in rows into
 * it, and mappingFile adds or replaces entries.
 */
#include <tolvmira-qt/services/file_type_map.h>

#include <QtCore/QStringList>

#include <map>

namespace {

// Makes JPG and jpg one key.
struct CaseLessCompare {
  bool operator()(QString const& a, QString const& b) const { return a.compare(b, Qt::CaseInsensitive) < 0; }
};

std::map<QString, QString, CaseLessCompare>& sharedFileTypes() {
  static std::map<QString, QString, CaseLessCompare> types;
  return types;
}

}  // namespace

FileTypeMap& FileTypeMap::getInstance() {
  static FileTypeMap instance;
  return instance;
}

// Runs its rows again for each new object, so a built-in extension that mappingFile had given
// another type goes back to the one listed here.
FileTypeMap::FileTypeMap() {
  // Later rows replace earlier ones: "ac3" ends up a video.
  static constexpr const char* kRows[][2] = {
      {"acc", "acc ade adp adn accdr accdb accdt mdb mda mdn mdt mdw mdf mde accde mam maq mar mat maf"},
      {"ai", "ai"},
      {"audio", "mp3 aac flac m4a m4b aif ogg pcm wav cda mid mp2 mka mpc ape ra ac3 dts wma"},
      {"bkpi", "bkpi"},
      {"doc", "doc docx wri rtf"},
      {"exe", "exe"},
      {"fla", "fla"},
      {"htm", "htm html"},
      {"idn", "idn"},
      {"image",
       "bmp ico tif tiff ufo raw arw srf sr2 dcr k25 kdc cr2 crw nef mrw ptx pef raf 3fr erf mef mos orf rw2 dng "
       "x3f jpg jpe jpeg png gif"},
      {"iso", "iso bin img mds nrg daa"},
      {"code",
       "js css actproj ad akp applescript as asax asc ascx asm asmx asp aspx asr c cc php jsx xml xhtml mhtml cpp "
       "cs cxx"},
      {"pdf", "pdf"},
      {"ppt", "ppt pptx pps ppsx"},
      {"psd", "psd"},
      {"swf", "swf flv f4v"},
      {"ttf", "ttf ttc otf"},
      {"txt", "txt"},
      {"video",
       "avi 3gp 3g2 asf dat divx dvr-ms m2t m2ts m4v mkv mp4 mts mov qt tp trp ts vob wmv xvid ac3 amr rm rmvb ifo "
       "mpeg mpg mpe m1v m2v mpeg1 mpeg2 mpeg4 ogv webm"},
      {"xls", "xls xla xlb xlc xld xlk xll xlm xlt xlv xlw xlsx xlsm xlsb xltm xlam"},
      {"zip", "zip tar 7z bz2 gz zip tgz tbz rar"},
  };
  for (const auto& row : kRows) mappingFile(QString::fromLatin1(row[0]), QString::fromLatin1(row[1]));
}

// split keeps empty parts, so an empty argument, or a space at either end, maps the empty
// extension.
void FileTypeMap::mappingFile(QString const& type, QString const& extensions) {
  for (const QString& extension : extensions.split(QLatin1Char(' '))) sharedFileTypes()[extension] = type;
}

// The whole argument is the key: "gz" gives zip.png, while "tar.gz" is not cut at the dot and
// gives xxx.png.
QString FileTypeMap::getFiletypeMapping(QString const& extension, bool removed) {
  auto& types = sharedFileTypes();
  // find, unlike operator[], adds no entry for an unknown extension.
  const auto found = types.find(extension);
  const QString type = found == types.end() ? QStringLiteral("xxx") : found->second;
  return type + (removed ? QLatin1String("_removed.png") : QLatin1String(".png"));
}
