// Files the host keeps for later (the engine's stored values, the bytes a
// printer has not taken), written on a thread of their own: a sync to the
// disk takes milliseconds, far more on a busy or slow disk, and must never
// hold the GUI thread, where the engine prints.
//
// Each request replaces a file whole (a new file in its folder, synced and
// renamed over the old one, the folder synced: bsp/file_replace) or removes
// it. Requests are written in the order made; a newer request for a path
// not yet written takes the older one's place, so the newest content wins
// and a burst of changes costs one write. A write that fails leaves the old
// file; it is tried again with the next request for that path, every
// kRetryMs, and at a flush. The owner is told of the first failure of a
// run of them and of the first write after it, on the writer's thread.
#pragma once

#include <QByteArray>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class kept_files {
 public:
  static constexpr std::chrono::milliseconds kRetryMs{5000};
  // How long a flush waits for what is asked, by default.
  static constexpr std::chrono::milliseconds kEndWait{5000};
  // The end waits for what is asked while the writer makes progress: it
  // lets the writer go once this long has passed without a file written.
  // A slow disk (an SD card syncing in milliseconds) writes thousands of
  // values in more than any fixed wait; a stalled one writes none.
  static constexpr std::chrono::milliseconds kEndQuiet{5000};

  // Called on the writer's thread under its lock: quick, and never back
  // into the writer.
  struct reports {
    // The first failure after a write that worked: the path and the system's words.
    std::function<void(const std::string &path, const std::string &error)> failed;
    // The first write that worked after failures.
    std::function<void(const std::string &path)> writing_again;
  };

  explicit kept_files(reports told = {});
  // finish(), unless the owner has and asked nothing since; a writer held
  // longer by the disk finishes on its own, telling no one.
  ~kept_files();
  kept_files(const kept_files &) = delete;
  kept_files &operator=(const kept_files &) = delete;

  void replace(const std::string &path, QByteArray bytes);
  void remove(const std::string &path);
  // What a request not yet written will leave at "path": its bytes, or
  // nullopt for a removal. Nothing when no request waits for it.
  std::optional<std::optional<QByteArray>> waiting(const std::string &path) const;
  // Waits until every request made so far is written, each that fails
  // tried once more; true when all of them are, false when one failed or
  // "limit" passed first.
  bool flush(std::chrono::milliseconds limit);
  // The same at the end, for as long as files are written: until every
  // request made so far is written or tried once more, or "quiet" passes
  // without a file written. The paths of the requests not written, in
  // order of path.
  std::vector<std::string> finish(std::chrono::milliseconds quiet = kEndQuiet);

 private:
  struct state;
  std::shared_ptr<state> state_;
};

// Where a file kept for later is written before it is renamed over the old one.
std::string kept_temp_path(const std::string &path);
