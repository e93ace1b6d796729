// The manager-singleton pattern (DV_DECLARE_SINGLETON) and the class
// template CDvSingleTon.
#include <gtest/gtest.h>

#include "dvcommon/DvCommon.h"
#include "dvcommon/DvCommonName.h"
#include "dvcommon/DvSingleton.h"

#include <QVariant>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace {

std::atomic<int> g_raceConstructions{0};
std::atomic<int> g_raceDestructions{0};

class RaceManager {
  DV_DECLARE_SINGLETON(RaceManager)
 public:
  ~RaceManager() { ++g_raceDestructions; }
  int value = 0;

 protected:
  RaceManager() {
    ++g_raceConstructions;
    // A slow constructor widens the window in which other threads arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    value = 42;
  }
};

class ReferenceFirst {
  DV_DECLARE_SINGLETON(ReferenceFirst)
 protected:
  ReferenceFirst() = default;
};

}  // namespace

DV_DEFINE_SINGLETON(RaceManager)
DV_DEFINE_SINGLETON(ReferenceFirst)

namespace {

// Runs `body` on `count` threads released together; returns what each got.
template <class T, class F>
std::vector<T> raceOnThreads(int count, F body) {
  std::vector<T> results(static_cast<std::size_t>(count));
  std::atomic<bool> go{false};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (!go.load()) std::this_thread::yield();
      results[static_cast<std::size_t>(i)] = body();
    });
  }
  while (ready.load() < count) std::this_thread::yield();
  go.store(true);
  for (std::thread& t : threads) t.join();
  return results;
}

TEST(ManagerSingleton, OneInstanceUnderARaceOfFirstCalls) {
  ASSERT_EQ(RaceManager::m_Instance.load(), nullptr);
  const auto seen = raceOnThreads<RaceManager*>(16, [] {
    RaceManager* m = RaceManager::GetSinglePton();
    EXPECT_EQ(m->value, 42);  // every caller sees the object complete
    return m;
  });
  EXPECT_EQ(g_raceConstructions.load(), 1);
  EXPECT_EQ(std::set<RaceManager*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(&RaceManager::GetSingleTon(), seen.front());

  // The unload hook deletes the instance and clears the pointer; a later
  // call would make a new one.
  { RaceManager::CDvFreeSelf unload; }
  EXPECT_EQ(g_raceDestructions.load(), 1);
  EXPECT_EQ(RaceManager::m_Instance.load(), nullptr);
}

TEST(ManagerSingleton, GetSingleTonFirstCreatesTheInstance) {
  ASSERT_EQ(ReferenceFirst::m_Instance.load(), nullptr);
  ReferenceFirst& ref = ReferenceFirst::GetSingleTon();
  EXPECT_EQ(ReferenceFirst::GetSinglePton(), &ref);
}

TEST(ManagerSingleton, CDvCommonIsOne) {
  EXPECT_EQ(CDvCommon::GetSinglePton(), &CDvCommon::GetSingleTon());
  EXPECT_STREQ(CDvCommon::GetSinglePton()->metaObject()->className(), "CDvCommon");
}

// The template form on a class with another base first, as the message-box
// kit's controller is built.
std::atomic<int> g_templateConstructions{0};

struct OtherBase {
  virtual ~OtherBase() = default;
  int padding[4] = {1, 2, 3, 4};
};

class DialogControl : public OtherBase, public CDvSingleTon<DialogControl> {
  friend class CDvSingleTon<DialogControl>;

 public:
  int ready = 0;

 protected:
  DialogControl() {
    ++g_templateConstructions;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ready = 1;
  }
};

TEST(TemplateSingleton, OneInstanceUnderARaceAndNewAfterDestroy) {
  const auto seen = raceOnThreads<DialogControl*>(16, [] {
    DialogControl* c = DialogControl::GetInstance();
    EXPECT_EQ(c->ready, 1);
    return c;
  });
  EXPECT_EQ(g_templateConstructions.load(), 1);
  EXPECT_EQ(std::set<DialogControl*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(DialogControl::GetInstance(), seen.front());

  DialogControl::DestroyInstance();
  DialogControl* again = DialogControl::GetInstance();
  EXPECT_EQ(g_templateConstructions.load(), 2);
  EXPECT_EQ(again->ready, 1);

  // Deleting the instance directly clears the pointer in the base destructor.
  delete again;
  DialogControl* third = DialogControl::GetInstance();
  EXPECT_EQ(g_templateConstructions.load(), 3);
  EXPECT_EQ(DialogControl::GetInstance(), third);
}

TEST(DvCommonName, StartsUnsetAndResets) {
  DvCommonName name;
  EXPECT_EQ(name.index, -1);
  EXPECT_TRUE(name.name.isEmpty());
  EXPECT_TRUE(name.id.isEmpty());
  DvCommonName company(0, QString::fromUtf8("测绘院"), "c-1");
  QList<DvCommonName> list{company};
  EXPECT_EQ(list.front(), company);
  company.reset();
  EXPECT_EQ(company, DvCommonName());
  EXPECT_NE(list.front(), company);
  EXPECT_TRUE(QVariant::fromValue(list.front()).isValid());
}

}  // namespace
