// Parsers of image file names in the dedup repository. Stateless; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

// "<uuid>_{<sequence>}.img" gives (uuid, sequence) and "<uuid>.img" gives (uuid, 0); any other
// name, or a sequence beyond 32 bits, gives ("", 0). Folders in front become part of the uuid.
std::pair<std::string, int32_t> parseUuidAndSequence(const std::string& fileName);

// Reads "[folders/][<name>__|__]<id>[_{<sequence>}].img". True when the id (and the sequence,
// when one follows "_") could be read; the sequence is 0 without one. An empty path gives false
// and changes nothing; otherwise the outputs are reset (-1, -1, "") and set as far as reading got.
bool parseObjectPath(const std::string& path, std::string& name, int32_t& id, int32_t& sequence);

// The identity an older image name carries. Valid when it has a name and an id.
class ObjectIdentifier {
 public:
  // Parse `path` into this identifier; returns valid(), not the parse result.
  bool init(const std::string& path);
  bool updateObject(const std::string& path);
  bool valid() const;
  // Whether `path` names this object: by id when the path carries no name, else by name.
  bool match(const std::string& path) const;

  int32_t id() const { return id_; }
  int32_t sequence() const { return sequence_; }
  const std::string& name() const { return name_; }

 private:
  int32_t id_ = -1;
  int32_t sequence_ = -1;
  std::string name_;
};
