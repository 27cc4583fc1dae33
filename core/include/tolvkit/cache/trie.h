// The path index of PathLRUCache: one node per path component below a base
// path. A node holding an entry is a cached path; a node without one exists only
// because some cached path lies below it. Children own their nodes; parents are
// referred to weakly, so dropping the root frees every node.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/path/path.h>

namespace tolvkit {

template <class V>
class TrieNode : public std::enable_shared_from_this<TrieNode<V>> {
 public:
  // One cache entry: its node and its value. The node refers back to its entry's
  // position in the cache's recency list.
  using Entry = std::pair<std::shared_ptr<TrieNode>, V>;
  using Iterator = typename std::list<Entry>::iterator;

  explicit TrieNode(Path nodeName) : name(std::move(nodeName)) {}

  // The entry's position; a node without an entry raises Exception.
  Iterator getIterator() const {
    if (empty) {
      TOLV_THROW(exception::Exception, "get invaild iterator in node [%s]", getFullPath().posix_str().c_str());
    }
    return entry_;
  }

  // The root's name for the root, else the parent's full path joined with the name.
  Path getFullPath() const {
    const std::shared_ptr<TrieNode> up = parent.lock();
    if (!up) return name;
    return up->getFullPath().join(name);
  }

  // Adopts `child`; a child of the same name raises InvalidArgument "key conflict[...]".
  void setChildren(const std::shared_ptr<TrieNode>& child) {
    const std::string key = child->name.posix_str();
    if (children.count(key) != 0) TOLV_THROW(exception::InvalidArgument, "key conflict[%s]", key.c_str());
    children.emplace(key, child);
    child->parent = this->weak_from_this();
  }

  // Records the entry; a node that already holds one raises InvalidArgument.
  void setIterator(Iterator position) {
    refuseIfHeld();
    entry_ = position;
    empty = false;
  }

  void refuseIfHeld() const {
    if (!empty) {
      TOLV_THROW(exception::InvalidArgument, "bug: setting data in non empty node[%s]",
                 getFullPath().posix_str().c_str());
    }
  }

  std::map<std::string, std::shared_ptr<TrieNode>> children;  // by component text
  Path name;                                                  // one component; the base path for the root
  std::weak_ptr<TrieNode> parent;                             // empty for the root
  bool empty = true;                                          // true while no entry is held

 private:
  Iterator entry_{};
};

template <class V>
class Trie {
 public:
  using Node = TrieNode<V>;

  explicit Trie(const Path& basePath) : root_(std::make_shared<Node>(basePath)) {}

  // The node of `path`, or nullptr; paths outside the base have none. An empty
  // component met on the way raises InvalidArgument "invalid empty path [...]".
  std::shared_ptr<Node> find(const Path& path) const {
    const std::optional<std::vector<Path>> parts = components(path);
    if (!parts) return nullptr;
    std::shared_ptr<Node> node = root_;
    for (const Path& part : *parts) {
      refuseEmpty(part, path);
      auto child = node->children.find(part.posix_str());
      if (child == node->children.end()) return nullptr;
      node = child->second;
    }
    return node;
  }

  // Raises what insert(path) would raise, before anything changes: InvalidArgument
  // for a path outside the base, an empty component, or a node that already holds
  // an entry.
  void checkInsertable(const Path& path) const { insertableComponents(path); }

  // Creates the nodes of `path` as needed and records the entry on the last one,
  // which is returned. Refuses as checkInsertable() does, creating nothing.
  std::shared_ptr<Node> insert(const Path& path, typename Node::Iterator position) {
    std::shared_ptr<Node> node = root_;
    for (const Path& part : insertableComponents(path)) {
      auto child = node->children.find(part.posix_str());
      if (child != node->children.end()) {
        node = child->second;
      } else {
        auto created = std::make_shared<Node>(part);
        node->setChildren(created);
        node = created;
      }
    }
    node->setIterator(position);
    return node;
  }

  // Drops the node's entry and prunes nodes left without entries or children.
  void erase(const std::shared_ptr<Node>& node) {
    if (!node) return;
    node->empty = true;
    _erase(node);
  }

  void _erase(std::shared_ptr<Node> node) {
    while (node) {
      std::shared_ptr<Node> up = node->parent.lock();
      if (!up || !node->empty || !node->children.empty()) return;
      up->children.erase(node->name.posix_str());
      node = up;
    }
  }

  // Drops every node below the root and the root's own entry.
  void clear() {
    root_->children.clear();
    root_->empty = true;
  }

 private:
  std::vector<Path> insertableComponents(const Path& path) const {
    std::optional<std::vector<Path>> parts = components(path);
    if (!parts) {
      TOLV_THROW(exception::InvalidArgument, "path [%s] is not under [%s]", path.posix_str().c_str(),
                 root_->name.posix_str().c_str());
    }
    for (const Path& part : *parts) refuseEmpty(part, path);
    if (const std::shared_ptr<Node> held = find(path)) held->refuseIfHeld();
    return std::move(*parts);
  }

  // The components of `path` below the base; none for the base itself, nullopt
  // for a path that is not the base or below it.
  std::optional<std::vector<Path>> components(const Path& path) const {
    if (!path.contain(root_->name)) return std::nullopt;
    // Normal forms first, so "/base/../base/x" does not yield a ".." component.
    std::vector<Path> parts =
        Path::normalize(path.posix_str()).relative(Path::normalize(root_->name.posix_str())).split();
    if (parts.size() == 1 && parts.front().posix_str() == ".") parts.clear();
    return parts;
  }

  static void refuseEmpty(const Path& part, const Path& path) {
    if (part.posix_str().empty()) {
      TOLV_THROW(exception::InvalidArgument, "invalid empty path [%s]", path.posix_str().c_str());
    }
  }

  std::shared_ptr<Node> root_;
};

}  // namespace tolvkit
