// Closures with arguments, as the timer service takes them.
#pragma once

#include <utility>

namespace pbrpc {

template <typename Signature>
class ExtClosure;

// A callable object. A self-deleting closure deletes itself after its one
// Run(); a permanent one stays until its owner deletes it.
template <typename R, typename... Args>
class ExtClosure<R(Args...)> {
 public:
  virtual ~ExtClosure() {}
  virtual bool IsSelfDelete() const = 0;
  virtual R Run(Args... args) = 0;
};

namespace internal {

template <typename Sig, typename F>
class FunctorClosure;

template <typename R, typename... Args, typename F>
class FunctorClosure<R(Args...), F> : public ExtClosure<R(Args...)> {
 public:
  FunctorClosure(F f, bool self_delete) : f_(std::move(f)), self_delete_(self_delete) {}
  bool IsSelfDelete() const override { return self_delete_; }
  R Run(Args... args) override {
    if (!self_delete_) return f_(std::forward<Args>(args)...);
    struct Deleter {
      FunctorClosure* self;
      ~Deleter() { delete self; }
    } deleter{this};
    return f_(std::forward<Args>(args)...);
  }

 private:
  F f_;
  bool self_delete_;
};

}  // namespace internal

// A closure that runs f once and then deletes itself.
template <typename Sig, typename F>
ExtClosure<Sig>* NewExtClosure(F f) {
  return new internal::FunctorClosure<Sig, F>(std::move(f), true);
}

// A closure that runs f on every Run() until deleted by its owner.
template <typename Sig, typename F>
ExtClosure<Sig>* NewPermanentExtClosure(F f) {
  return new internal::FunctorClosure<Sig, F>(std::move(f), false);
}

}  // namespace pbrpc
