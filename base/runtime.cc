/*
 * Runs coroutines and plain jobs on a fixed set of workers, one timer thread and a pool for
 * blocking jobs that grows on demand. A spawned task is wrapped in a root coroutine, registered
 * and posted to the workers; when a wait ends, by timer, blocking job or mutex hand-over, the
 * waiting handle is posted to them again. Callbacks run and are destroyed outside the queue locks,
 * because they may call back in. Shutdown stops all threads before it destroys the registered
 * roots.
 */
#include "base/runtime.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <map>
#include <thread>
#include <unordered_set>

namespace base::rt {

namespace {

using Clock = std::chrono::steady_clock;
using Job = std::function<void()>;

// A fixed set of threads running posted jobs in the order they were posted.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t count) {
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
  }

  void post(Job job) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;  // dropped; job is destroyed after the lock is released
    jobs_.push_back(std::move(job));
    wake_.notify_one();
  }

  // Jobs that are running finish; jobs still queued are dropped.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    // Declared before the lock, so it is destroyed after the lock is released: captures of a
    // dropped job may post again while they are destroyed, and post takes mutex_.
    std::deque<Job> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(jobs_);
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // its captures may post again, so release them without the lock
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// One thread firing callbacks at their deadlines, earliest first.
class TimerQueue {
 public:
  TimerQueue() : thread_([this] { run(); }) {}

  detail::TimerId add(Clock::duration delay, Job callback) {
    std::lock_guard lock(mutex_);
    const detail::TimerId id{deadline_after(delay), next_sequence_++};
    if (stopping_) return id;
    // A later deadline needs no wake-up, as the thread looks at the map again at an earlier one
    // anyway.
    const bool earliest = timers_.empty() || id < timers_.begin()->first;
    timers_.emplace(id, std::move(callback));
    if (earliest) wake_.notify_one();
    return id;
  }

  void cancel(detail::TimerId id) {
    std::unique_lock lock(mutex_);
    auto cancelled = timers_.extract(id);
    // Released by hand because the extracted node, declared later, is destroyed first, and its
    // callback's captures may need the queue again.
    lock.unlock();
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    std::map<detail::TimerId, Job> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(timers_);
  }

 private:
  static Clock::time_point deadline_after(Clock::duration delay) {
    const Clock::time_point now = Clock::now();
    // now + delay could overflow for a huge delay, so it is capped: if the clock stood at 100 and
    // its maximum were 1000, a delay of 950 would exceed the 900 left and give 1000.
    if (delay > Clock::time_point::max() - now) return Clock::time_point::max();
    return now + delay;
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (timers_.empty()) {
        wake_.wait(lock);
        continue;
      }
      // Copied, since the entry may be cancelled while the wait has the lock released.
      const Clock::time_point next = timers_.begin()->first.deadline;
      if (Clock::now() < next) {
        wake_.wait_until(lock, next);
        continue;
      }
      auto due = timers_.extract(timers_.begin());
      lock.unlock();
      due.mapped()();
      due = {};
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<detail::TimerId, Job> timers_;
  std::uint64_t next_sequence_ = 0;
  bool stopping_ = false;
  // Declared last: run() starts during construction and uses the members above.
  std::thread thread_;
};

// Threads for jobs that block. It grows with demand up to a limit; a thread idle for too long
// exits, and whoever next touches the pool joins it.
class BlockingPool {
 public:
  BlockingPool(std::size_t max_threads, Clock::duration idle_timeout)
      : max_threads_(max_threads), idle_timeout_(idle_timeout) {}

  void submit(Job job) {
    std::list<std::thread> finished;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      // With one idle thread and one job already queued, this makes two jobs against one idle
      // thread, so another thread is started if the limit allows.
      jobs_.push_back(std::move(job));
      finished.swap(exited_);
      // Idle threads are already counted for queued jobs they have not taken yet.
      if (jobs_.size() > idle_ && threads_.size() < max_threads_) start_thread();
      wake_.notify_one();
    }
    for (std::thread& thread : finished) thread.join();
  }

  // Jobs that are running finish; jobs still queued are dropped.
  void stop() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    gone_.wait(lock, [this] { return threads_.empty(); });
    std::list<std::thread> finished;
    finished.swap(exited_);
    std::deque<Job> dropped;
    dropped.swap(jobs_);
    lock.unlock();
    for (std::thread& thread : finished) thread.join();
  }

 private:
  // With mutex_ held. A thread that cannot be started leaves the job to the threads there are.
  void start_thread() {
    // The list node comes first so that the thread can be given its own position. The new thread
    // blocks on mutex_ until submit releases it, by which time *self has been assigned.
    auto self = threads_.emplace(threads_.end());
    try {
      *self = std::thread([this, self] { work(self); });
    } catch (const std::system_error&) {
      // An empty entry left here would count towards the limit and keep stop waiting for ever.
      threads_.erase(self);
    }
  }

  void work(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (!jobs_.empty()) {
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
        continue;
      }
      ++idle_;
      // False means the time ran out with no job and no stop; a job that arrives right at the
      // timeout still yields true and is taken.
      const bool woken =
          wake_.wait_for(lock, idle_timeout_, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (!woken) break;
    }
    // A thread cannot join itself, so it hands its own entry to the next submit or to stop. The
    // splice moves the list node without touching the std::thread in it.
    exited_.splice(exited_.end(), threads_, self);
    gone_.notify_all();
  }

  const std::size_t max_threads_;
  const Clock::duration idle_timeout_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable gone_;
  std::deque<Job> jobs_;
  std::size_t idle_ = 0;
  std::list<std::thread> threads_;
  std::list<std::thread> exited_;
  bool stopping_ = false;
};

// Every spawned coroutine that has not finished yet, so that shutdown can destroy them. Only
// these roots are tracked: each owns the tasks it awaits, which own theirs in turn.
class RootRegistry {
 public:
  bool add(std::coroutine_handle<> root) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    roots_.insert(root.address());
    return true;
  }

  void remove(std::coroutine_handle<> root) {
    std::lock_guard lock(mutex_);
    roots_.erase(root.address());
  }

  void destroy_all() {
    std::unordered_set<void*> roots;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      // Taken out first, because destroying a root runs ~RootPromise, which calls remove and locks
      // mutex_; its erase then finds nothing.
      roots.swap(roots_);
    }
    for (void* root : roots) std::coroutine_handle<>::from_address(root).destroy();
  }

 private:
  std::mutex mutex_;
  std::unordered_set<void*> roots_;
  bool closed_ = false;
};

struct RootPromise;
using RootHandle = std::coroutine_handle<RootPromise>;

struct Root {
  using promise_type = RootPromise;
  RootHandle handle;
};

// The frame frees itself: final_suspend does not suspend, so finishing destroys the promise, which
// takes the root off the registry. The initial suspension lets spawn fill in the fields before the
// body runs.
struct RootPromise : detail::PromiseBase {
  RootRegistry* registry = nullptr;

  ~RootPromise() {
    if (registry) registry->remove(RootHandle::from_promise(*this));
  }
  Root get_return_object() noexcept { return {RootHandle::from_promise(*this)}; }
  std::suspend_always initial_suspend() const noexcept { return {}; }
  std::suspend_never final_suspend() const noexcept { return {}; }
  void return_void() const noexcept {}
  [[noreturn]] void unhandled_exception() const noexcept { std::terminate(); }
};

Root drive(Task<void> task) {
  co_await std::move(task);
}

}  // namespace

struct Runtime::State {
  // Zero becomes one in both pools, as a pool without threads would accept jobs and leave them
  // waiting.
  explicit State(const Options& options)
      : workers(std::max<std::size_t>(options.worker_threads, 1)),
        blocking(std::max<std::size_t>(options.max_blocking_threads, 1),
                 options.blocking_idle_timeout) {}

  RootRegistry roots;
  TimerQueue timers;
  WorkerPool workers;
  BlockingPool blocking;
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : state_(std::make_unique<State>(options)) {}

Runtime::~Runtime() {
  // Threads first, so that nothing runs while the unfinished coroutines are destroyed.
  state_->timers.stop();
  state_->workers.stop();
  state_->blocking.stop();
  // Guards released here may hand a mutex to another parked coroutine; its resumption is dropped
  // by the stopped workers, and its own awaiter passes the mutex on when destroyed.
  state_->roots.destroy_all();
}

void Runtime::spawn(Task<void> task) {
  const RootHandle root = drive(std::move(task)).handle;
  root.promise().runtime = this;
  if (!state_->roots.add(root)) {
    root.destroy();
    return;
  }
  // Must precede resume_later: from then on a worker may run the root to its end and free the
  // frame. Until here registry is null, so a refused root does not unregister itself.
  root.promise().registry = &state_->roots;
  resume_later(root);
}

void Runtime::post(std::function<void()> fn) {
  state_->workers.post(std::move(fn));
}

void Runtime::resume_later(std::coroutine_handle<> waiter) {
  state_->workers.post([waiter] { waiter.resume(); });
}

void Runtime::run_blocking(std::function<void()> job) {
  state_->blocking.submit(std::move(job));
}

detail::TimerId detail::arm_timer(Runtime& runtime, std::chrono::steady_clock::duration delay,
                                  std::function<void()> callback) {
  return runtime.state_->timers.add(delay, std::move(callback));
}

void detail::cancel_timer(Runtime& runtime, TimerId timer) {
  runtime.state_->timers.cancel(timer);
}

// Gives a void task a value, so that the when_all and with_timeout templates, which store results
// in std::optional<T>, serve it too.
Task<detail::Unit> detail::as_unit(Task<void> task) {
  co_await std::move(task);
  co_return Unit{};
}

Task<void> when_all(std::vector<Task<void>> tasks) {
  std::vector<Task<detail::Unit>> units;
  units.reserve(tasks.size());
  for (Task<void>& task : tasks) units.push_back(detail::as_unit(std::move(task)));
  co_await when_all(std::move(units));
}

Task<bool> with_timeout(Task<void> task, std::chrono::steady_clock::duration limit) {
  const std::optional<detail::Unit> finished =
      co_await with_timeout(detail::as_unit(std::move(task)), limit);
  co_return finished.has_value();
}

bool AsyncMutex::try_lock() noexcept {
  std::lock_guard lock(state_mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::unlock() {
  std::lock_guard lock(state_mutex_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // locked_ stays true from here on: ownership passes to the first waiter, so a try_lock in
  // between fails.
  LockAwaiter* next = waiters_.front();
  waiters_.pop_front();
  next->queued_ = false;
  next->handed_over_ = true;
  // Posted while still under the lock: the waiter's frame cannot be destroyed in between.
  next->runtime_->post([waiter = next->waiter_] { waiter.resume(); });
}

bool AsyncMutex::park(LockAwaiter& awaiter, std::coroutine_handle<> waiter, Runtime& runtime) {
  std::lock_guard lock(state_mutex_);
  // Looked at again, because the holder may have unlocked since await_ready failed; returning
  // false then lets the coroutine go on at once as the owner.
  if (!locked_) {
    locked_ = true;
    return false;
  }
  awaiter.waiter_ = waiter;
  awaiter.runtime_ = &runtime;
  awaiter.queued_ = true;
  waiters_.push_back(&awaiter);
  return true;
}

// Three cases: if still queued, the entry is removed; if handed over but not taken, the mutex is
// unlocked for the next waiter; if neither, there is nothing to undo.
void AsyncMutex::forget(LockAwaiter& awaiter) {
  std::unique_lock lock(state_mutex_);
  if (awaiter.queued_) {
    std::erase(waiters_, &awaiter);
    return;
  }
  if (!awaiter.handed_over_) return;
  lock.unlock();
  unlock();
}

AsyncMutex::LockAwaiter::~LockAwaiter() {
  if (!taken_) mutex_->forget(*this);
}

}  // namespace base::rt
