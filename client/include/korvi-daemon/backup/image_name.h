// Object names of backup images. A full name is "<main account>/<device>/<version>/" followed by
// the short name "<container uuid>_<volume or group uuid>[_{<sequence>}].img"; the part before the
// optional sequence is the image key, under which a run keeps each image's resume record.
//
// Stateless and safe on any thread. Names partly come from the service, so nothing here throws:
// a name that does not match, is longer than kMaxImageNameLength or carries a number beyond 32
// bits gives the "no match" result below and one ERROR line (component "default_component").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ImageHelper {

// Longer names are refused before any matching: the matcher recurses once per character.
constexpr size_t kMaxImageNameLength = 1024;

// The short name of the image of a stand-alone volume or a volume group ("<container uuid>_<uuid>.img")
// and its image key (the same without ".img").
std::string makeImageKey(const std::string& containerUuid, const std::string& uuid);
std::string makeImageName(const std::string& containerUuid, const std::string& uuid);

// The image key of a full or short name; "" when it does not match.
std::string getImageUUID(const std::string& name);
// The sequence of a full or short name, 0 without a suffix; -1 when it does not match.
int getImageSequence(const std::string& name);
// The device number of a full name (the prefix is required); -1 when it does not match.
int64_t getDeviceId(const std::string& fullName);
// The name with its sequence suffix replaced (none for 0), prefix kept; the input unchanged when
// it does not match.
std::string generateImageNameBySequence(const std::string& name, int sequence);
// The short form of a full name; the input unchanged when it does not match.
std::string removeImagePrefix(const std::string& fullName);

}  // namespace ImageHelper
