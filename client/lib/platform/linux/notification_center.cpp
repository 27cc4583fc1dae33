#include <korvi-daemon/platform/notification_center.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <korvi-daemon/platform/system_paths.h>

#include <tolvkit/log/log.h>

#include "owned_fd.h"
#include "standin_world.h"

namespace Platform {

NotificationCenter::~NotificationCenter() = default;

namespace {

// The center belongs to the user, not to the environment a process inherited: a notifier started by
// a root daemon's relay runs as the console user with the daemon's HOME.
std::string homeFolder() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "/";
}

// Holds "<store>.lock" while it lives; ok() false when the lock file cannot be made.
class StoreLock {
 public:
  explicit StoreLock(const std::string& store) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(store).parent_path(), ec);
    fd_ = ::open((store + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {}
    }
  }
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The store under its lock: read on entry, written back (whole, by rename) by save().
class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)), lock_(path_) {
    std::ifstream in(path_);
    if (in) {
      Json::CharReaderBuilder reader;
      std::string errors;
      if (!Json::parseFromStream(reader, in, &value_, &errors) || !value_.isObject()) value_ = Json::objectValue;
    } else {
      value_ = Json::objectValue;
    }
  }

  bool ok() const { return lock_.ok(); }
  Json::Value& value() { return value_; }

  bool save() {
    if (!lock_.ok()) return false;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = " ";
    const std::string temporary = path_ + ".tmp";
    {
      std::ofstream out(temporary, std::ios::trunc);
      out << Json::writeString(writer, value_) << "\n";
      if (!out.flush()) return false;
    }
    return std::rename(temporary.c_str(), path_.c_str()) == 0;
  }

 private:
  std::string path_;
  StoreLock lock_;
  Json::Value value_;
};

Json::Value contentJson(const NotificationContent& content) {
  Json::Value v;
  v["title"] = content.title;
  v["body"] = content.body;
  v["sound"] = content.sound;
  v["summary_argument"] = content.summaryArgument;
  v["attachment"] = content.attachment;
  v["category_identifier"] = content.categoryIdentifier;
  return v;
}

NotificationContent contentOf(const Json::Value& v) {
  NotificationContent content;
  content.title = v.get("title", "").asString();
  content.body = v.get("body", "").asString();
  content.sound = v.get("sound", "").asString();
  content.summaryArgument = v.get("summary_argument", "").asString();
  content.attachment = v.get("attachment", "").asString();
  content.categoryIdentifier = v.get("category_identifier", "").asString();
  return content;
}

Json::Value presentationJson(const NotificationPresentation& presentation) {
  Json::Value v;
  v["banner"] = presentation.banner;
  v["list"] = presentation.list;
  v["sound"] = presentation.sound;
  return v;
}

NotificationAuthorization authorizationOf(const Json::Value& store) {
  const std::string state = store.get("authorization", "").asString();
  if (state == "authorized") return NotificationAuthorization::authorized;
  if (state == "denied") return NotificationAuthorization::denied;
  return NotificationAuthorization::notDetermined;
}

class StoreCenter : public NotificationCenter {
 public:
  explicit StoreCenter(std::string store)
      : store_(std::move(store)), wake_(::eventfd(0, EFD_CLOEXEC)), thread_([this] { run(); }) {}

  ~StoreCenter() override {
    post([this] { stopping_ = true; });
    thread_.join();
    if (runningFd_ >= 0) ::close(runningFd_);
  }

  void requestAuthorization(std::function<void(bool, const std::string&)> done) override {
    post([this, done = std::move(done)] {
      Store store(store_);
      NotificationAuthorization state = authorizationOf(store.value());
      std::string error;
      if (state == NotificationAuthorization::notDetermined) {
        // No one to ask here: the user grants.
        store.value()["authorization"] = "authorized";
        state = store.save() ? NotificationAuthorization::authorized : state;
        if (state != NotificationAuthorization::authorized) error = "the notification store cannot be written";
      }
      done(state == NotificationAuthorization::authorized, error);
    });
  }

  void getAuthorization(std::function<void(NotificationAuthorization)> done) override {
    post([this, done = std::move(done)] {
      Store store(store_);
      done(authorizationOf(store.value()));
    });
  }

  void getCategories(std::function<void(std::vector<NotificationCategory>)> done) override {
    post([this, done = std::move(done)] {
      std::vector<NotificationCategory> categories;
      {
        Store store(store_);
        for (const Json::Value& c : store.value()["categories"]) {
          categories.push_back({c.get("identifier", "").asString(), c.get("action_identifier", "").asString(),
                                c.get("action_title", "").asString()});
        }
      }
      done(std::move(categories));
    });
  }

  void setCategories(std::vector<NotificationCategory> categories) override {
    post([this, categories = std::move(categories)] {
      Store store(store_);
      Json::Value all(Json::arrayValue);
      for (const NotificationCategory& c : categories) {
        Json::Value one;
        one["identifier"] = c.identifier;
        one["action_identifier"] = c.actionIdentifier;
        one["action_title"] = c.actionTitle;
        all.append(one);
      }
      store.value()["categories"] = all;
      if (!store.save()) TOLV_LOG_ERROR("cannot write the notification store %s", store_.c_str());
    });
  }

  void add(const std::string& identifier, NotificationContent content,
           std::function<void(const std::string&)> done) override {
    post([this, identifier, content = std::move(content), done = std::move(done)] {
      std::string error;
      {
        Store store(store_);
        if (authorizationOf(store.value()) != NotificationAuthorization::authorized) {
          error = "Notifications are not allowed for this application";
        } else {
          Json::Value kept(Json::arrayValue);
          for (const Json::Value& d : store.value()["delivered"]) {
            if (d.get("identifier", "").asString() != identifier) kept.append(d);
          }
          Json::Value one = contentJson(content);
          one["identifier"] = identifier;
          if (delegate_) one["presentation"] = presentationJson(presentationOf(content));
          kept.append(one);
          store.value()["delivered"] = kept;
          if (!store.save()) error = "the notification store cannot be written";
        }
      }
      if (done) done(error);
    });
  }

  void setPresentationDelegate(
      std::function<void(const NotificationContent&, std::function<void(NotificationPresentation)>)> willPresent)
      override {
    post([this, willPresent = std::move(willPresent)] { willPresent_ = willPresent; });
  }

  void setDelegate(std::function<void(const NotificationResponse&, std::function<void()>)> received) override {
    post([this, received = std::move(received)] {
      delegate_ = received;
      if (runningFd_ < 0) {
        // Held while the process lives: the click driver starts the application only when it is free.
        runningFd_ = ::open((store_ + ".running").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        // Whoever checks it holds it for an instant: a lock found taken is tried again for up to a second.
        if (runningFd_ >= 0) {
          for (int attempt = 0; attempt < 100 && ::flock(runningFd_, LOCK_EX | LOCK_NB) != 0; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }
      }
      deliverResponses();
    });
  }

 private:
  void post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      tasks_.push_back(std::move(task));
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof(one));
  }

  // How the application, frontmost, wants `content` presented: nothing unless its delegate answers at once.
  NotificationPresentation presentationOf(const NotificationContent& content) const {
    NotificationPresentation answered;
    if (willPresent_) willPresent_(content, [&answered](NotificationPresentation options) { answered = options; });
    return answered;
  }

  // The responses stored so far, taken out of the store and handed to the delegate.
  void deliverResponses() {
    if (!delegate_) return;
    std::vector<NotificationResponse> responses;
    {
      Store store(store_);
      if (!store.value()["responses"].isArray() || store.value()["responses"].empty()) return;
      for (const Json::Value& r : store.value()["responses"]) {
        responses.push_back(
            {r.get("identifier", "").asString(), r.get("action_identifier", "").asString(), contentOf(r["content"])});
      }
      store.value()["responses"] = Json::Value(Json::arrayValue);
      if (!store.save()) return;
    }
    for (const NotificationResponse& r : responses) delegate_(r, [] {});
  }

  void run() {
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::path(store_).parent_path();
    std::filesystem::create_directories(folder, ec);
    const OwnedFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (watch.get() >= 0) ::inotify_add_watch(watch.get(), folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    const std::string storeName = std::filesystem::path(store_).filename().string();
    while (!stopping_) {
      pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {watch.get(), POLLIN, 0}};
      if (::poll(fds, watch.get() >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &count, sizeof(count));
        std::deque<std::function<void()>> tasks;
        {
          std::lock_guard<std::mutex> guard(mutex_);
          tasks.swap(tasks_);
        }
        for (auto& task : tasks) task();
      }
      if (watch.get() >= 0 && (fds[1].revents & POLLIN)) {
        bool storeChanged = false;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(watch.get(), buffer, sizeof(buffer))) > 0;) {
          for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0 && storeName == event->name) storeChanged = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
          }
        }
        if (storeChanged) deliverResponses();
      }
    }
  }

  const std::string store_;
  const OwnedFd wake_;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  // Only on the center's thread.
  bool stopping_ = false;
  std::function<void(const NotificationResponse&, std::function<void()>)> delegate_;
  std::function<void(const NotificationContent&, std::function<void(NotificationPresentation)>)> willPresent_;
  int runningFd_ = -1;
  std::thread thread_;
};

}  // namespace

std::string notificationStorePath(const std::string& bundleIdentifier) {
  return systemPath(homeFolder() + "/Library/Application Support/NotificationCenter/" + bundleIdentifier + ".json");
}

bool listPresentationAvailable() {
  if (detail::standinWorldDir().empty()) return true;
  std::string version;
  const int read = detail::withStandinWorld([&version](Json::Value& world, bool&) {
    version = world["system"].get("os_version", "").asString();
    return 0;
  });
  // A world that cannot be read says nothing about the version: the current systems have the option.
  if (read != 0 || version.empty()) return true;
  return std::atoi(version.c_str()) >= 11;
}

std::unique_ptr<NotificationCenter> notificationCenter(const std::string& bundleIdentifier) {
  return std::make_unique<StoreCenter>(notificationStorePath(bundleIdentifier));
}

int respondToNotification(const std::string& bundleIdentifier, const std::string& identifier,
                          const std::string& actionIdentifier) {
  const std::string path = notificationStorePath(bundleIdentifier);
  {
    Store store(path);
    Json::Value kept(Json::arrayValue);
    Json::Value clicked;
    for (const Json::Value& d : store.value()["delivered"]) {
      if (clicked.isNull() && d.get("identifier", "").asString() == identifier) {
        clicked = d;
      } else {
        kept.append(d);
      }
    }
    if (clicked.isNull()) {
      TOLV_LOG_ERROR("no delivered notification %s of %s", identifier.c_str(), bundleIdentifier.c_str());
      return -1;
    }
    Json::Value response;
    response["identifier"] = identifier;
    response["action_identifier"] = actionIdentifier;
    response["content"] = contentJson(contentOf(clicked));
    store.value()["delivered"] = kept;
    if (!store.value()["responses"].isArray()) store.value()["responses"] = Json::Value(Json::arrayValue);
    store.value()["responses"].append(response);
    if (!store.save()) {
      TOLV_LOG_ERROR("cannot write the notification store %s", path.c_str());
      return -1;
    }
  }
  const OwnedFd running(::open((path + ".running").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (running.get() < 0) return 0;
  return ::flock(running.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : 1;
}

}  // namespace Platform
