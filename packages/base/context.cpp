#include "packages/base/context.h"

#include <map>
#include <mutex>
#include <thread>

namespace vumo {
namespace {

// One process-wide thread fires context deadlines. Its callbacks only cancel a context,
// which is short, so one thread serves any number of runs with time limits. The thread
// lives as long as the process (the scheduler is deliberately never destroyed, so no
// static-destruction order can pull it from under a late timer).
class DeadlineScheduler {
 public:
  static DeadlineScheduler& Get() {
    static auto* s = new DeadlineScheduler();
    return *s;
  }

  uint64_t Schedule(Clock::time_point at, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    uint64_t id = ++next_id_;
    timers_.emplace(Key{at, id}, std::move(fn));
    ids_.emplace(id, at);
    cv_.notify_all();
    return id;
  }

  void Cancel(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = ids_.find(id);
    if (it == ids_.end()) return;
    timers_.erase(Key{it->second, id});
    ids_.erase(it);
  }

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;

  DeadlineScheduler() {
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = timers_.begin();
      if (first->first.first > Clock::now()) {
        // A copy: Cancel may erase the entry while this waits, and the wait reads its
        // deadline again on waking.
        const Clock::time_point at = first->first.first;
        cv_.wait_until(lock, at);
        continue;
      }
      auto fn = std::move(first->second);
      ids_.erase(first->first.second);
      timers_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_id_ = 0;
  std::map<Key, std::function<void()>> timers_;
  std::map<uint64_t, Clock::time_point> ids_;
};

}  // namespace

struct Context::State {
  Signal done;
  std::mutex mu;
  Error err;                                  // guarded by mu; set once
  std::optional<Clock::time_point> deadline;  // fixed at creation
  CallbackRegistration parent_reg;            // guarded by mu
  uint64_t timer_id = 0;                      // guarded by mu: a short deadline may fire
                                              // before WithDeadline has stored it
  bool root = false;

  void Cancel(const Error& why) {
    CallbackRegistration reg;
    uint64_t timer = 0;
    {
      std::lock_guard lock(mu);
      if (!err.ok()) return;
      err = why;
      reg = std::move(parent_reg);
      timer = timer_id;
    }
    if (timer) DeadlineScheduler::Get().Cancel(timer);
    done.Raise();
    // `reg` unregisters from the parent here, so long-lived parents do not collect
    // callbacks of children that ended on their own.
  }

  ~State() {
    if (timer_id) DeadlineScheduler::Get().Cancel(timer_id);
  }
};

Context Context::Background() {
  static const Context bg = [] {
    auto s = std::make_shared<State>();
    s->root = true;
    return Context(s);
  }();
  return bg;
}

static std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent,
                                                std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<Context::State>();
  s->deadline = parent->deadline;
  if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;
  if (!parent->root) {
    std::weak_ptr<Context::State> weak = s;
    auto parent_state = parent;
    auto reg = parent->done.OnRaise([weak, parent_state] {
      if (auto child = weak.lock()) {
        Error why;
        {
          std::lock_guard lock(parent_state->mu);
          why = parent_state->err;
        }
        child->Cancel(why);
      }
    });
    std::lock_guard lock(s->mu);
    if (s->err.ok()) s->parent_reg = std::move(reg);
  }
  return s;
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = NewChild(parent.state_, std::nullopt);
  return {Context(s), [s] { s->Cancel(ErrCanceled()); }};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent,
                                                     Clock::time_point deadline) {
  auto s = NewChild(parent.state_, deadline);
  if (!s->done.Raised()) {
    if (*s->deadline <= Clock::now()) {
      s->Cancel(ErrDeadlineExceeded());
    } else if (*s->deadline == deadline) {
      std::weak_ptr<State> weak = s;
      uint64_t id = DeadlineScheduler::Get().Schedule(deadline, [weak] {
        if (auto st = weak.lock()) st->Cancel(ErrDeadlineExceeded());
      });
      std::lock_guard lock(s->mu);
      s->timer_id = id;
    }
  }
  return {Context(s), [s] { s->Cancel(ErrCanceled()); }};
}

bool Context::Done() const { return state_->done.Raised(); }

Error Context::Err() const {
  if (!state_->done.Raised()) return Error();
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const { return state_->deadline; }
bool Context::WaitFor(Duration d) const { return state_->done.WaitFor(d); }
bool Context::WaitUntil(Clock::time_point t) const { return state_->done.WaitUntil(t); }
void Context::Wait() const { state_->done.Wait(); }
int Context::Fd() const { return state_->done.Fd(); }
CallbackRegistration Context::OnDone(std::function<void()> cb) const {
  return state_->done.OnRaise(std::move(cb));
}
Signal& Context::DoneSignal() const { return state_->done; }

Error SleepContext(const Context& ctx, Duration d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return Error();
}

}  // namespace vumo
