// The updater's download thread and its three modes:
//   check     a program started below the desktop is replaced; nothing is
//             shown but an information box when the download failed
//   desktop   the desktop itself is replaced; its dialogs show the progress
//   download  an app of the store is installed; the desktop follows it
//             through the rate service
// Each mode calls downloadAndInstall once.
#pragma once

#include <QThread>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

namespace updater {

// Runs the mode named by the first command-line argument. The texts point
// into the program's argument array, which lives until the process ends; an
// argument the command line does not have is an empty text.
//
// Threads: constructed on the GUI thread; run() on the thread itself. Its
// signals are emitted there; the program hands them to the dialogs and the
// application through DvCommon's GUI-thread kit (main.cpp).
class DownLoadThread : public QThread {
  Q_OBJECT

 public:
  DownLoadThread(int count, const char* mode, const char* a2, const char* a3, const char* a4,
                 const char* a5, const char* a6, const char* a7, QObject* parent = nullptr);

  // True once run() has returned. Read after wait(): wait() learns of the
  // end through Qt's own lock, which ThreadSanitizer does not see, while
  // this flag orders everything run() did before the thread is destroyed.
  bool runEnded() const { return runEnded_.load(std::memory_order_acquire); }

 signals:
  // Desktop mode only: the package was fetched and started, or not.
  void success();
  void failed();

 protected:
  void run() override;

 private:
  int count_;
  const char* mode_;
  const char* a2_;
  const char* a3_;
  const char* a4_;
  const char* a5_;
  const char* a6_;
  const char* a7_;
  std::atomic<bool> runEnded_{false};
};

// After start(): waits until thread has ended, running whileWaiting (on the
// calling thread) every endPoll meanwhile. Returns when its run() has
// returned, and also when the thread ended without running it (a thread
// whose start failed, or that was never started): then nothing more comes,
// and false is returned (logged). True when run() ran to its end.
bool waitForEnd(DownLoadThread& thread, std::chrono::milliseconds endPoll,
                const std::function<void()>& whileWaiting);

// The modes, on the download thread. runCheckMode returns 1 once it ran (0
// for a missing argument); runDownloadMode likewise; runDesktopMode 1 when
// the package was fetched and started.
int runCheckMode(const char* appId, const char* server, const char* token, const char* versionPath,
                 const char* exePath);
int runDownloadMode(const char* appId, const char* server, const char* token,
                    const char* versionPath, const char* exePath, const char* rateAddress);
int runDesktopMode(const char* server, const char* token, const char* versionPath,
                   const char* exePath);

// The information box of check mode ("提示", text in the local code page,
// buttons 确定 and 取消). Shown by the GUI thread: called on another thread it
// waits until the box has been closed there, or dropped unshown at the
// program's end (main).
void showInfoBox(std::string text);

// Text of the box after a failed check-mode download: eight blanks on each
// side, UTF-8.
constexpr char kCheckFailedText[] = "        程序下载失败，请检查后重试！        ";

}  // namespace updater
