// The manager-singleton pattern of the system's libraries, header only.
//
// Two forms:
//
// 1. The manager form, for a named manager class (CDvCommon, CDvLogger,
//    CSignonMgr, CMemberMgr, CLoginConfigMgr, CDvDataMgr...):
//
//      // CMemberMgr.h
//      class MEMBERMGR_EXPORT CMemberMgr : public QObject {
//        Q_OBJECT
//        DV_DECLARE_SINGLETON(CMemberMgr)
//       public:
//        ...
//       protected:
//        CMemberMgr();            // only GetSinglePton/GetSingleTon construct it
//       public:
//        ~CMemberMgr() override;  // run once, when the library unloads
//      };
//
//      // CMemberMgr.cpp
//      DV_DEFINE_SINGLETON(CMemberMgr)
//
//    The class gets the static members GetSinglePton() (pointer),
//    GetSingleTon() (reference), m_Instance, m_SafeMutex, m_FreeSingleTon and
//    the nested class CDvFreeSelf. The instance is created by the first
//    accessor call, on the calling thread, under the class's own mutex, and
//    deleted when the library unloads (the destructor of the static
//    m_FreeSingleTon, that is at process exit or dlclose). The exported class
//    exports these members with it.
//
// 2. The class-template form CDvSingleTon<T>, whose accessor is GetInstance()
//    and whose base constructor registers the new object:
//
//      class CComDlgControl : public QWidget, public CDvSingleTon<CComDlgControl> {
//        friend class CDvSingleTon<CComDlgControl>;
//       protected:
//        CComDlgControl();
//      };
//      CComDlgControl* c = CComDlgControl::GetInstance();
//
// Both forms are thread safe: any thread may call the accessors at any time
// and all get the one instance; the constructor runs exactly once. The
// instance pointer is published with release/acquire ordering, so a thread
// that takes the lock-free fast path sees a fully constructed object.
//
// Rules for the managed class:
//  - Its constructor must not call its own class's accessor (the creation
//    mutex is held while it runs); calling other classes' accessors is fine.
//  - The instance lives until unload. A class whose instance must be gone
//    before some other object ends (a QWidget before the QApplication) calls
//    DestroyInstance() (template form) or deletes through CDvFreeSelf at the
//    right moment itself.
#pragma once

#include <atomic>
#include <mutex>

// ---- manager form --------------------------------------------------------

// Declares the singleton members inside the body of `Class`. Leaves the
// access level at `private:` after it, so put the class's own `public:` or
// `protected:` after the macro.
#define DV_DECLARE_SINGLETON(Class)                                          \
 public:                                                                     \
  /* The one instance, created on the first call; never null. Any thread. */ \
  static Class* GetSinglePton();                                             \
  /* The same instance as a reference; also creates it on the first call. */ \
  static Class& GetSingleTon();                                              \
  /* Its destructor (run when the library unloads) deletes the instance. */  \
  class CDvFreeSelf {                                                        \
   public:                                                                   \
    CDvFreeSelf() = default;                                                 \
    ~CDvFreeSelf();                                                          \
    CDvFreeSelf(const CDvFreeSelf&) = delete;                                \
    CDvFreeSelf& operator=(const CDvFreeSelf&) = delete;                     \
  };                                                                         \
  static std::atomic<Class*> m_Instance;                                     \
  static std::mutex m_SafeMutex;                                             \
  static CDvFreeSelf m_FreeSingleTon;                                        \
                                                                             \
 private:                                                                    \
  /* Waits for the creation mutex without time-out. */                       \
  static void _Thread_Safe_Lock();                                           \
  /* Releases the creation mutex. */                                         \
  static void _Thread_Safe_UnLock();                                         \
  friend class CDvFreeSelf;

// Defines the members declared by DV_DECLARE_SINGLETON(Class); put it in
// exactly one source file of the library that owns `Class`, at global scope
// (qualify `Class` with its namespace when it has one).
#define DV_DEFINE_SINGLETON(Class)                                  \
  std::atomic<Class*> Class::m_Instance{nullptr};                   \
  std::mutex Class::m_SafeMutex;                                    \
  Class::CDvFreeSelf Class::m_FreeSingleTon;                        \
                                                                    \
  void Class::_Thread_Safe_Lock() { m_SafeMutex.lock(); }           \
  void Class::_Thread_Safe_UnLock() { m_SafeMutex.unlock(); }       \
                                                                    \
  Class* Class::GetSinglePton() {                                   \
    Class* instance = m_Instance.load(std::memory_order_acquire);   \
    if (instance) return instance;                                  \
    struct Guard {                                                  \
      Guard() { _Thread_Safe_Lock(); }                              \
      ~Guard() { _Thread_Safe_UnLock(); }                           \
    } guard;                                                        \
    instance = m_Instance.load(std::memory_order_relaxed);          \
    if (!instance) {                                                \
      instance = new Class;                                         \
      m_Instance.store(instance, std::memory_order_release);        \
    }                                                               \
    return instance;                                                \
  }                                                                 \
                                                                    \
  Class& Class::GetSingleTon() { return *GetSinglePton(); }         \
                                                                    \
  Class::CDvFreeSelf::~CDvFreeSelf() {                              \
    std::lock_guard<std::mutex> lock(m_SafeMutex);                  \
    delete m_Instance.exchange(nullptr, std::memory_order_acq_rel); \
  }

// ---- class-template form -------------------------------------------------

// Base of a class T that exists once. T derives from CDvSingleTon<T> (in any
// position among its bases), makes its constructor non-public and befriends
// CDvSingleTon<T>. Each shared library that instantiates the template keeps
// its own instance (hidden visibility), as the pattern intends.
template <class T>
class CDvSingleTon {
 public:
  // The one T, created on the first call (on the calling thread, under the
  // template's mutex); never null. Any thread.
  static T* GetInstance() {
    (void)&m_FreeSingleTon;  // instantiates the unload hook with the accessor
    T* instance = m_Instance.load(std::memory_order_acquire);
    if (instance) return instance;
    std::lock_guard<std::mutex> lock(m_SafeMutex);
    instance = m_Instance.load(std::memory_order_relaxed);
    if (!instance) {
      // An object that T's own code built directly registered itself in the
      // base constructor and is the instance; otherwise create one. The
      // pointer is published only once the object is complete.
      CDvSingleTon* registered = m_Registered.load(std::memory_order_acquire);
      instance = registered ? static_cast<T*>(registered) : new T;
      m_Instance.store(instance, std::memory_order_release);
    }
    return instance;
  }

  // Deletes the instance now, if there is one; a later GetInstance() makes a
  // new one. For hosts that must end it before unload (a widget before the
  // application object). Not to be raced with users of the instance.
  static void DestroyInstance() {
    std::lock_guard<std::mutex> lock(m_SafeMutex);
    T* instance = m_Instance.exchange(nullptr, std::memory_order_acq_rel);
    if (!instance) {
      CDvSingleTon* registered = m_Registered.load(std::memory_order_acquire);
      if (registered) instance = static_cast<T*>(registered);
    }
    m_Registered.store(nullptr, std::memory_order_release);
    delete instance;
  }

  virtual ~CDvSingleTon() {
    // Clears the instance pointer when this object is the registered one.
    CDvSingleTon* self = this;
    if (m_Registered.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel))
      m_Instance.store(nullptr, std::memory_order_release);
  }

  CDvSingleTon(const CDvSingleTon&) = delete;
  CDvSingleTon& operator=(const CDvSingleTon&) = delete;

 protected:
  // Registers the object being built as the instance of T.
  CDvSingleTon() { m_Registered.store(this, std::memory_order_release); }

 private:
  class CDvFreeSelf {
   public:
    ~CDvFreeSelf() { DestroyInstance(); }
  };

  static inline std::atomic<T*> m_Instance{nullptr};
  static inline std::atomic<CDvSingleTon*> m_Registered{nullptr};
  static inline std::mutex m_SafeMutex;
  static inline CDvFreeSelf m_FreeSingleTon;
};
