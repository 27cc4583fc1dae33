#include <tolvdedup-engine/util/layer_path.h>

#include <tolvdedup-engine/util/chunk_address.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {

namespace {

tolvkit::Path joinLayers(tolvkit::Path path, uint64_t id) {
  for (const auto& layer : get_layers_by_id(id)) path.join(layer);
  return path;
}

}  // namespace

std::vector<std::string> get_layers_by_id(uint64_t id) {
  std::vector<std::string> layers{std::to_string(id)};
  for (uint64_t v = id >> 10; v != 0; v >>= 10) layers.insert(layers.begin(), std::to_string(v));
  return layers;
}

tolvkit::Path getPoolIDLayerPath(uint8_t pool, uint64_t id) {
  if (id > ChunkAddress::MAX_BUCKET_ID) {
    TOLV_THROW(tolvkit::exception::InvalidArgument, "Invalid bucket id[%lld]", static_cast<long long>(id));
  }
  return joinLayers(tolvkit::Path(std::to_string(pool)), id);
}

tolvkit::Path getIDLayerPath(uint64_t id) { return joinLayers(tolvkit::Path(), id); }

}  // namespace DedupEngine
