// The daemon's single place to ask for its well-known folders and files, over a platform
// implementation installed at start-up.
#pragma once

#include <atomic>
#include <memory>
#include <string>

class Paths {
 public:
  // One platform's answers. Implementations are read from any thread once installed.
  class Impl {
   public:
    virtual ~Impl();
    virtual std::string getWorkingSpacePath() = 0;
    virtual std::string getAppFolderPath() = 0;
    virtual std::string getTmpPath() = 0;
    // The local dedup repository on the cache volume; "" when no cache volume is known or it
    // cannot be mounted.
    virtual std::string getDedupRepo() = 0;
    // The CA certificate file that verifies TLS peers.
    virtual std::string getCertPath() = 0;
    // The marker whose presence at start-up means the previous run ended abnormally.
    virtual std::string getRunningFilePath() = 0;
    // The value stored under `key`; "" for a key the implementation does not know.
    virtual std::string getExtendedPath(const std::string& key) = 0;
  };

  // The process-wide instance, empty until initialize.
  static Paths& getInstance();

  // Takes ownership of `impl` and installs it, releasing the one installed before. Meant for
  // start-up, before other threads ask; a replacement is nonetheless safe for readers.
  void initialize(Impl* impl);

  // Each asks the installed implementation; "" while none is installed.
  std::string getWorkingSpacePath() const;
  std::string getAppFolderPath() const;
  std::string getTmpPath() const;
  std::string getDedupRepo() const;
  std::string getCertPath() const;
  std::string getRunningFilePath() const;
  std::string getExtendedPath(const std::string& key) const;

  Paths(const Paths&) = delete;
  Paths& operator=(const Paths&) = delete;

 private:
  Paths() = default;

  std::atomic<std::shared_ptr<Impl>> impl_;
};
