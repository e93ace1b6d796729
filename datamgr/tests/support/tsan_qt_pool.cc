// ThreadSanitizer sees Qt's own locking only where Qt calls pthread (its
// QMutex waits on futexes directly): the teardown of a QThreadPool then reads
// as a race with its pooled threads, which Qt has already joined. These
// suppressions name the pool's teardown inside Qt only; races in the
// transfer tasks, which run on the pooled threads, are still reported.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "race:QThreadPoolPrivate::reset\n"
         "race:QWaitCondition::~QWaitCondition\n";
}
#endif
