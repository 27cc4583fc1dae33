/*
 * Builds the paths of a composition directory and of its numbered sub-files below a root, and on
 * request creates directories on the way. The public functions all go through the same
 * relative-path helpers, so the get and prepare forms of a path agree. The get forms pass
 * `prepare` as false and create nothing.
 */
#include <tolvdedup-engine/repository/composition_path.h>

#include <string>

#include <tolvkit/compiler/gcc12_false_positive.h>
#include <tolvkit/fs/dir.h>

#include <tolvdedup-engine/util/layer_path.h>

namespace DedupEngine {

namespace {

// The layering directories of v and then `leaf`.
tolvkit::Path layered(tolvkit::Path path, uint64_t v, const std::string& leaf) {
  auto layers = get_layers_by_id(v);
  layers.pop_back();  // v itself
  // join changes `path` in place, so its result can be dropped here; the by-value parameter keeps
  // the caller's path unchanged.
  for (const auto& layer : layers) path.join(layer);
  return path.join(leaf);
}

tolvkit::Path relativeDir(uint8_t stream, uint64_t session) {
  return layered(tolvkit::Path(std::to_string(stream)), session, std::to_string(session) + COM_SUFFIX);
}

// GCC 12's false -Wstringop-overflow on a literal joined to a temporary string.
TOLVKIT_GCC12_FALSE_POSITIVE_BEGIN("-Wstringop-overflow")
tolvkit::Path relativeSubFile(uint8_t stream, uint64_t session, uint64_t n) {
  // Layering happens twice: by session for the directory, then by n below it. The order is stream,
  // layers of the session, session directory, layers of n, and for n = 12 the leaf c12.
  return layered(relativeDir(stream, session), n, "c" + std::to_string(n));
}
TOLVKIT_GCC12_FALSE_POSITIVE_END

// With `prepare` and `recursive` the composition directory itself is created, with
// `prepare` alone only its parents.
tolvkit::Path get_comp_dir(const tolvkit::Path& root, uint8_t stream, uint64_t session, bool prepare, bool recursive) {
  const tolvkit::Path relative = relativeDir(stream, session);
  if (prepare && recursive) return tolvkit::mkdirRecursive(root, relative);
  if (prepare) return tolvkit::prepareDir(root, relative);
  return tolvkit::Path(root).join(relative);
}

tolvkit::Path get_comp_path(const tolvkit::Path& root, uint8_t stream, uint64_t session, uint64_t n, bool prepare) {
  const tolvkit::Path relative = relativeSubFile(stream, session, n);
  if (!prepare) return tolvkit::Path(root).join(relative);
  // The composition directory is created first; prepareDir then takes care of the parents that the
  // layers of n add below it.
  get_comp_dir(root, stream, session, true, true);
  return tolvkit::prepareDir(root, relative);
}

}  // namespace

tolvkit::Path getCompositionDir(const tolvkit::Path& root, uint8_t stream, uint64_t session) {
  return get_comp_dir(root, stream, session, false, false);
}

tolvkit::Path prepareCompositionDir(const tolvkit::Path& root, uint8_t stream, uint64_t session) {
  return get_comp_dir(root, stream, session, true, false);
}

tolvkit::Path getCompositionPath(const tolvkit::Path& root, uint8_t stream, uint64_t session, uint64_t n) {
  return get_comp_path(root, stream, session, n, false);
}

tolvkit::Path prepareCompositionPath(const tolvkit::Path& root, uint8_t stream, uint64_t session, uint64_t n) {
  return get_comp_path(root, stream, session, n, true);
}

}  // namespace DedupEngine
