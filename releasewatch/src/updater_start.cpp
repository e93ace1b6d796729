// The start of the updater program and the update question.
#include "updater_start.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>

#include <thread>

#include "dvcommon/Clock.h"
#include "dvcommon/LocalCodePage.h"
#include "dvcommon/Spawn.h"
#include "releasewatch/local_files.h"
#include "releasewatch/logger.h"

namespace release_watch {
namespace internal {

bool startUpdateExe(const UpdaterCommandLine& line, const std::function<void()>& beforeSpawn,
                    const std::function<void()>& undo) {
  const std::string program = updaterPath();
  if (program.empty()) return false;
  Logger::Instance()->info("start update.exe : " + line.maskedText(program));
  if (beforeSpawn) beforeSpawn();
  dvcommon::SpawnOptions options;
  options.argv = line.argv(program);
  int error = 0;
  const pid_t pid = dvcommon::spawnProcess(options, &error);
  if (pid < 0) {
    if (undo) undo();
    Logger::Instance()->error("start update.exe error");
    return false;
  }
  // The updater is not waited for; this thread only reaps it when it ends,
  // without touching the host's handling of SIGCHLD.
  std::thread([pid] { dvcommon::waitExit(pid, std::chrono::milliseconds(-1)); }).detach();
  Logger::Instance()->info("start update.exe successfully");
  return true;
}

bool checkVersionName(const std::string& versionName) {
  const bool plain = !versionName.empty() && versionName != "." && versionName != ".." &&
                     versionName.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
  if (!plain) {
    Logger::Instance()->error("versionName is not a file name : " +
                              dvcommon::escapeLocalForLog(dvcommon::utf8ToLocal(versionName)));
  }
  return plain;
}

int promptUpdate(const std::string& questionUtf8) {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!app) {
    Logger::Instance()->error("no GUI to ask whether to update, answered Cancel");
    return kAnswerCancel;
  }
  const QString question = QString::fromStdString(questionUtf8);
  auto ask = [&question] {
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("提示"), question,
                    QMessageBox::Ok | QMessageBox::Cancel);
    box.button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
    box.button(QMessageBox::Cancel)->setText(QStringLiteral("取消"));
    box.setDefaultButton(QMessageBox::Ok);
    return box.exec() == QMessageBox::Ok ? kAnswerOk : kAnswerCancel;
  };
  if (QThread::currentThread() == app->thread()) return ask();
  int answer = kAnswerCancel;
  QMetaObject::invokeMethod(app, [&] { answer = ask(); }, Qt::BlockingQueuedConnection);
  return answer;
}

void pause(std::chrono::milliseconds d) { dvcommon::clock().sleepFor(d); }

}  // namespace internal
}  // namespace release_watch
