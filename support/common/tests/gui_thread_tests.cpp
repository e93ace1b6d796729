// The GUI thread's check and the hand-overs to it. Each test makes its own
// QCoreApplication (the thread that makes it is the GUI thread), except the
// one of a process without any.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dvcommon/DvTrace.h"
#include "dvcommon/GuiThread.h"
#include "testsupport/wait.h"

namespace {

using dvcommon::GuiCall;

int g_argc = 1;
char g_name[] = "dvcommon_tests";
char* g_argv[] = {g_name, nullptr};

// An entry that only the GUI thread may call.
std::atomic<int> g_entered{0};
void guiOnlyEntry() {
  DV_ASSERT_GUI_THREAD();
  ++g_entered;
}

// Runs the event loop until done holds (or the bound of a wait for an event
// passes).
template <typename Done>
bool serveUntil(Done done) {
  return testsupport::WaitFor(
      [&] {
        QCoreApplication::processEvents();
        return done();
      },
      testsupport::kEventWaitMs, 1);
}

std::string traceFile() {
  std::ifstream in(dvcommon::kTraceFileName);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(GuiThreadCheckDeathTest,
     AGuiOnlyEntryCalledFromAWorkerIsLoggedAndStopsDebugAndSanitizerBuilds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  QCoreApplication app(g_argc, g_argv);
  g_entered = 0;
  guiOnlyEntry();
  EXPECT_EQ(g_entered, 1);
  auto fromWorker = [] { std::thread(guiOnlyEntry).join(); };
  const char* logged =
      "\\[GuiThread\\] .*guiOnlyEntry called off the GUI thread \\(thread [0-9]+\\) at "
      "gui_thread_tests.cpp:[0-9]+";
  if (dvcommon::guiThreadCheckStops()) {
    EXPECT_DEATH(fromWorker(), logged);
  } else {
    // Release builds log and go on.
    std::remove(dvcommon::kTraceFileName);
    testing::internal::CaptureStderr();
    fromWorker();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_search(err, std::regex(logged))) << err;
    EXPECT_EQ(g_entered, 2);
    const std::string trace = traceFile();
    EXPECT_NE(trace.find("-[GuiThread]] "), std::string::npos) << trace;
    EXPECT_NE(trace.find("guiOnlyEntry called off the GUI thread"), std::string::npos) << trace;
  }
}

TEST(GuiThreadHandOver, AWaitingWorkerSeesItsFunctionRunOnTheGuiThreadAfterWhatItPostedBefore) {
  QCoreApplication app(g_argc, g_argv);
  QThread* const gui = QThread::currentThread();
  std::vector<int> order;  // GUI thread only
  std::string reply;
  GuiCall waited = GuiCall::NoGuiThread;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    const std::string question = "question from the worker";
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(dvcommon::postToGuiThread([&order, gui, i] {
        EXPECT_EQ(QThread::currentThread(), gui);
        order.push_back(i);
      }));
    }
    waited = dvcommon::runOnGuiThread([&] {
      EXPECT_EQ(QThread::currentThread(), gui);
      order.push_back(100);
      reply = "answer to the " + question;
    });
    // What the function wrote is there once the call returns.
    EXPECT_EQ(reply, "answer to the question from the worker");
    done = true;
  });
  ASSERT_TRUE(serveUntil([&] { return done.load(); }));
  worker.join();
  EXPECT_EQ(waited, GuiCall::Ran);
  ASSERT_EQ(order.size(), 101u);
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(order[i], i);

  // On the GUI thread the waiting form runs at once, the other is queued.
  bool ran = false;
  EXPECT_EQ(dvcommon::runOnGuiThread([&] { ran = true; }), GuiCall::Ran);
  EXPECT_TRUE(ran);
  ran = false;
  EXPECT_TRUE(dvcommon::postToGuiThread([&] { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(serveUntil([&] { return ran; }));
}

// A handed-over function that runs an event loop (a modal box: the update
// question) lets the functions handed over after it run inside that loop.
QEventLoop* g_innerLoop = nullptr;
TEST(GuiThreadHandOver, FunctionsHandedOverWhileOneRunsALoopRunInsideIt) {
  QCoreApplication app(g_argc, g_argv);
  bool outerRunning = false;
  bool ranInside = false;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    dvcommon::postToGuiThread([&] {
      QEventLoop loop;
      g_innerLoop = &loop;
      outerRunning = true;
      QTimer::singleShot(20000, &loop, &QEventLoop::quit);  // bound
      loop.exec();
      outerRunning = false;
      g_innerLoop = nullptr;
    });
    EXPECT_EQ(dvcommon::runOnGuiThread([&] {
                ranInside = outerRunning;
                if (g_innerLoop) g_innerLoop->quit();
              }),
              GuiCall::Ran);
    done = true;
  });
  EXPECT_TRUE(serveUntil([&] { return done.load() && !outerRunning; }));
  worker.join();
  EXPECT_TRUE(ranInside);
}

// A program's end: its loop has ended, and a worker still waits for the GUI
// thread (the desktop's version check asking whether to update). Dropping
// the queued calls releases it unanswered, as often as it takes until it
// has returned.
TEST(GuiThreadHandOver, AWaitingWorkerIsReleasedUnrunWhenTheEndedLoopDropsItsCall) {
  QCoreApplication app(g_argc, g_argv);
  std::atomic<bool> ran{false};
  std::atomic<bool> returned{false};
  GuiCall waited = GuiCall::Ran;
  std::thread worker([&] {
    waited = dvcommon::runOnGuiThread([&] { ran = true; });
    returned = true;
  });
  EXPECT_TRUE(testsupport::WaitFor([&] {
    dvcommon::dropQueuedGuiCalls();
    return returned.load();
  }));
  worker.join();
  EXPECT_EQ(waited, GuiCall::Dropped);
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
}

// The end of the application object itself drops what was queued to it.
TEST(GuiThreadHandOver, TheApplicationsEndDropsItsQueuedCalls) {
  auto app = std::make_unique<QCoreApplication>(g_argc, g_argv);
  std::atomic<bool> ran{false};
  std::atomic<bool> queued{false};
  std::thread([&] { queued = dvcommon::postToGuiThread([&] { ran = true; }); }).join();
  EXPECT_TRUE(queued);
  app.reset();
  EXPECT_FALSE(ran);
}

class Receiver : public QObject {
 public:
  dvcommon::GuiTarget::Owner target{this};
  int calls = 0;  // GUI thread
};

TEST(GuiTarget, PostsRunWithTheObjectAliveAndAreDroppedFromItsEndOn) {
  QCoreApplication app(g_argc, g_argv);
  auto receiver = std::make_unique<Receiver>();
  const std::shared_ptr<const dvcommon::GuiTarget> target = receiver->target.target();
  Receiver* object = receiver.get();
  auto postFromWorker = [&] {
    bool posted = false;
    std::thread([&] { posted = target->post([object] { ++object->calls; }); }).join();
    return posted;
  };

  ASSERT_TRUE(postFromWorker());
  EXPECT_EQ(receiver->calls, 0);  // always queued
  ASSERT_TRUE(serveUntil([&] { return receiver->calls == 1; }));

  // Posted, then the object ends before the GUI thread serves it.
  ASSERT_TRUE(postFromWorker());
  receiver.reset();
  QCoreApplication::processEvents();  // would use the gone object
  EXPECT_FALSE(postFromWorker());
}

// Workers post while the object ends: every post either runs with the
// object alive or is dropped, and none after its end is accepted.
TEST(GuiTarget, ManyWorkersPostingWhileTheObjectEnds) {
  QCoreApplication app(g_argc, g_argv);
  auto receiver = std::make_unique<Receiver>();
  const std::shared_ptr<const dvcommon::GuiTarget> target = receiver->target.target();
  Receiver* object = receiver.get();
  std::atomic<int> accepted{0};
  std::atomic<bool> ended{false};
  std::atomic<int> acceptedAfterEnd{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const bool endedBefore = ended.load();
        if (target->post([object] { ++object->calls; })) {
          ++accepted;
          if (endedBefore) ++acceptedAfterEnd;
        }
      }
    });
  }
  serveUntil([&] { return object->calls >= 100 || accepted == 800; });
  const int ranBeforeEnd = [&] {
    QCoreApplication::processEvents();
    return object->calls;
  }();
  receiver.reset();
  ended = true;
  for (std::thread& worker : workers) worker.join();
  QCoreApplication::processEvents();
  EXPECT_GT(ranBeforeEnd, 0);
  EXPECT_EQ(acceptedAfterEnd, 0);
}

TEST(GuiThreadWithoutApplication, ChecksPassAndNothingIsHandedOver) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  EXPECT_FALSE(dvcommon::onGuiThread());
  bool ran = false;
  std::thread([&] {
    guiOnlyEntry();  // no GUI thread to keep to
    EXPECT_EQ(dvcommon::runOnGuiThread([&] { ran = true; }), GuiCall::NoGuiThread);
    EXPECT_FALSE(dvcommon::postToGuiThread([&] { ran = true; }));
  }).join();
  EXPECT_FALSE(ran);
}

}  // namespace
