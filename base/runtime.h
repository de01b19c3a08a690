#pragma once
// A small task runtime on C++20 coroutines.
//
// Model:
//  - Task<T> is a lazy, move-only coroutine. It runs only when spawned (spawn, spawn_future,
//    block_on) or awaited from another task (`co_await std::move(task)` or `co_await make()`).
//  - Every task belongs to the runtime that started its outermost task; a task awaited by
//    another inherits the awaiting task's runtime. Whenever a task waits (AsyncMutex hand-over,
//    when_all, with_timeout), it resumes on a worker thread of that runtime. sleep_for,
//    spawn_blocking and schedule resume on the runtime they are called on, so call them on the
//    task's own runtime.
//  - Awaiting a task that finishes at once costs no stack, however often it is done in a loop;
//    tasks awaiting tasks that are still running nest like ordinary calls.
//  - Waiting never holds a worker: a parked coroutine is only a queue entry until it is posted
//    back to a worker.
//  - Exceptions escaping a task body are rethrown at the `co_await` that runs it (and by
//    spawn_future's future and block_on). An exception escaping a spawned (detached) task, or a
//    function given to post, terminates the process.
//  - Destroying the runtime stops its timers and threads (waiting for jobs that are running at
//    that moment) and then destroys every coroutine that has not finished, without resuming it:
//    destructors of their locals run, so AsyncMutex guards held by them are released.

#include <atomic>
#include <chrono>
#include <concepts>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace base::rt {

class Runtime;
template <class T = void>
class Task;

namespace detail {

// What every coroutine of this runtime carries: where it resumes after a wait, and which
// coroutine continues when it finishes.
struct PromiseBase {
  Runtime* runtime = nullptr;
  std::coroutine_handle<> continuation;
  std::exception_ptr error;
  // Set by whichever comes first: the task finishing, or its awaiter having started it. The
  // second one continues the awaiter.
  std::atomic<bool> handoff{false};
};

template <class P>
concept RuntimePromise = std::derived_from<P, PromiseBase>;

// A task that finishes before its awaiter has suspended leaves the awaiter to go on by itself,
// so loops over tasks that finish at once do not deepen the stack (tail calls for symmetric
// transfer are not guaranteed in unoptimised builds). A task that finishes later resumes its
// awaiter directly; nothing touches the finished frame afterwards, as the awaiter destroys it.
template <class Promise>
struct FinalAwaiter {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<Promise> self) const noexcept {
    PromiseBase& promise = self.promise();
    if (promise.handoff.exchange(true, std::memory_order_acq_rel)) promise.continuation.resume();
  }
  void await_resume() const noexcept {}
};

template <class T>
struct TaskPromise : PromiseBase {
  std::optional<T> value;

  Task<T> get_return_object() noexcept;
  std::suspend_always initial_suspend() const noexcept { return {}; }
  FinalAwaiter<TaskPromise> final_suspend() const noexcept { return {}; }
  void return_value(T result) { value.emplace(std::move(result)); }
  void unhandled_exception() noexcept { error = std::current_exception(); }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct TaskPromise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  std::suspend_always initial_suspend() const noexcept { return {}; }
  FinalAwaiter<TaskPromise> final_suspend() const noexcept { return {}; }
  void return_void() const noexcept {}
  void unhandled_exception() noexcept { error = std::current_exception(); }
  void take() const {
    if (error) std::rethrow_exception(error);
  }
};

struct TimerId {
  std::chrono::steady_clock::time_point deadline;
  std::uint64_t sequence = 0;
  friend bool operator<(const TimerId& a, const TimerId& b) {
    if (a.deadline != b.deadline) return a.deadline < b.deadline;
    return a.sequence < b.sequence;
  }
};

// Timer callbacks run on the runtime's timer thread, so they must only hand work on (post).
TimerId arm_timer(Runtime& runtime, std::chrono::steady_clock::duration delay,
                  std::function<void()> callback);
void cancel_timer(Runtime& runtime, TimerId timer);

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  ~Task() { destroy(); }

  auto operator co_await() && noexcept { return Awaiter{handle_}; }

 private:
  friend promise_type;

  struct Awaiter {
    std::coroutine_handle<promise_type> callee;

    bool await_ready() const noexcept { return false; }
    template <detail::RuntimePromise P>
    bool await_suspend(std::coroutine_handle<P> caller) const {
      promise_type& promise = callee.promise();
      promise.runtime = caller.promise().runtime;
      promise.continuation = caller;
      callee.resume();
      return !promise.handoff.exchange(true, std::memory_order_acq_rel);
    }
    T await_resume() const { return callee.promise().take(); }
  };

  explicit Task(std::coroutine_handle<promise_type> handle) noexcept : handle_(handle) {}
  void destroy() noexcept {
    if (handle_) std::exchange(handle_, {}).destroy();
  }

  std::coroutine_handle<promise_type> handle_;
};

template <class T>
Task<T> detail::TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<TaskPromise>::from_promise(*this));
}

inline Task<void> detail::TaskPromise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<TaskPromise>::from_promise(*this));
}

class Runtime {
 public:
  struct Options {
    std::size_t worker_threads = 16;
    std::size_t max_blocking_threads = 64;
    // A blocking-pool thread with nothing to do for this long exits.
    std::chrono::steady_clock::duration blocking_idle_timeout = std::chrono::seconds(10);
  };

  class ScheduleAwaiter {
   public:
    explicit ScheduleAwaiter(Runtime& runtime) noexcept : runtime_(&runtime) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiter) const { runtime_->resume_later(waiter); }
    void await_resume() const noexcept {}

   private:
    Runtime* runtime_;
  };

  class SleepAwaiter {
   public:
    SleepAwaiter(Runtime& runtime, std::chrono::steady_clock::duration delay) noexcept
        : runtime_(&runtime), delay_(delay) {}
    bool await_ready() const noexcept { return delay_ <= delay_.zero(); }
    void await_suspend(std::coroutine_handle<> waiter) const {
      Runtime* runtime = runtime_;
      detail::arm_timer(*runtime, delay_, [runtime, waiter] { runtime->resume_later(waiter); });
    }
    void await_resume() const noexcept {}

   private:
    Runtime* runtime_;
    std::chrono::steady_clock::duration delay_;
  };

  // Runs the function on the blocking pool while the awaiting coroutine is parked; the function
  // and its result live in this awaiter, which stays in the coroutine frame meanwhile.
  template <class F>
  class BlockingCall {
   public:
    using Result = std::invoke_result_t<F&>;

    BlockingCall(Runtime& runtime, F function)
        : runtime_(&runtime), function_(std::move(function)) {}
    BlockingCall(const BlockingCall&) = delete;
    BlockingCall& operator=(const BlockingCall&) = delete;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiter) {
      Runtime* runtime = runtime_;
      runtime->run_blocking([this, runtime, waiter] {
        run();
        runtime->resume_later(waiter);
      });
    }
    Result await_resume() {
      if (error_) std::rethrow_exception(error_);
      if constexpr (std::is_void_v<Result>) {
        return;
      } else {
        return std::move(*result_);
      }
    }

   private:
    using Stored = std::conditional_t<std::is_void_v<Result>, bool, Result>;

    void run() {
      try {
        if constexpr (std::is_void_v<Result>) {
          function_();
        } else {
          result_.emplace(function_());
        }
      } catch (...) {
        error_ = std::current_exception();
      }
    }

    Runtime* runtime_;
    F function_;
    std::optional<Stored> result_;
    std::exception_ptr error_;
  };

  Runtime();
  explicit Runtime(Options options);
  // Must not run on one of this runtime's own threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the task on a worker; nothing waits for it or cancels it.
  void spawn(Task<void> task);
  // Runs fn on a worker. After shutdown has begun, fn is dropped without running.
  void post(std::function<void()> fn);

  // `co_await runtime.schedule()` continues on a worker of this runtime.
  ScheduleAwaiter schedule() noexcept { return ScheduleAwaiter(*this); }
  // `co_await runtime.sleep_for(d)` resumes on a worker after d, holding no worker meanwhile.
  SleepAwaiter sleep_for(std::chrono::steady_clock::duration delay) noexcept {
    return SleepAwaiter(*this, delay);
  }
  // `co_await runtime.spawn_blocking(f)` runs f() on the blocking pool and yields its result
  // (or rethrows its exception) on a worker.
  //
  // g++ 12 destroys the temporaries of a co_await expression twice when the waiting task is
  // destroyed there (runtime shutdown). So never build a function that owns resources inside
  // the co_await expression: name it first (`auto job = [...] {...};
  // co_await runtime.spawn_blocking(std::move(job));`) or name the awaiter.
  template <class F>
  BlockingCall<std::decay_t<F>> spawn_blocking(F&& function) {
    return BlockingCall<std::decay_t<F>>(*this, std::forward<F>(function));
  }

 private:
  struct State;
  friend detail::TimerId detail::arm_timer(Runtime&, std::chrono::steady_clock::duration,
                                           std::function<void()>);
  friend void detail::cancel_timer(Runtime&, detail::TimerId);

  void resume_later(std::coroutine_handle<> waiter);
  void run_blocking(std::function<void()> job);

  std::unique_ptr<State> state_;
};

// `Runtime& runtime = co_await current_runtime();` inside a task gives the runtime it belongs
// to.
struct CurrentRuntime {
  Runtime* runtime = nullptr;

  bool await_ready() const noexcept { return false; }
  template <detail::RuntimePromise P>
  bool await_suspend(std::coroutine_handle<P> self) noexcept {
    runtime = self.promise().runtime;
    return false;
  }
  Runtime& await_resume() const noexcept { return *runtime; }
};

inline CurrentRuntime current_runtime() noexcept {
  return {};
}

// A mutex for coroutines: a task waiting for it is parked in a FIFO queue instead of blocking a
// worker. Unlocking with waiters hands the mutex straight to the first of them (so nobody can
// overtake it) and posts its resumption to its runtime, never resuming it inline.
class AsyncMutex {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard(AsyncMutex& mutex, std::adopt_lock_t) noexcept : mutex_(&mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }

    void unlock() noexcept {
      if (mutex_) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    AsyncMutex* mutex_;
  };

  class LockAwaiter {
   public:
    explicit LockAwaiter(AsyncMutex& mutex) noexcept : mutex_(&mutex) {}
    LockAwaiter(const LockAwaiter&) = delete;
    LockAwaiter& operator=(const LockAwaiter&) = delete;
    // Runs early only when the waiting coroutine is destroyed (runtime shutdown): leaves the
    // queue, or passes on a mutex that was handed over but never taken.
    ~LockAwaiter();

    bool await_ready() noexcept { return mutex_->try_lock(); }
    template <detail::RuntimePromise P>
    bool await_suspend(std::coroutine_handle<P> waiter) {
      return mutex_->park(*this, waiter, *waiter.promise().runtime);
    }
    Guard await_resume() noexcept {
      taken_ = true;
      return Guard(*mutex_, std::adopt_lock);
    }

   private:
    friend AsyncMutex;

    AsyncMutex* mutex_;
    std::coroutine_handle<> waiter_;
    Runtime* runtime_ = nullptr;
    bool queued_ = false;       // guarded by mutex_->state_mutex_
    bool handed_over_ = false;  // guarded by mutex_->state_mutex_
    bool taken_ = false;        // only touched by the waiting coroutine
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // `auto guard = co_await mutex.lock();` inside a task.
  LockAwaiter lock() noexcept { return LockAwaiter(*this); }
  bool try_lock() noexcept;
  void unlock();

 private:
  bool park(LockAwaiter& awaiter, std::coroutine_handle<> waiter, Runtime& runtime);
  void forget(LockAwaiter& awaiter);

  std::mutex state_mutex_;
  bool locked_ = false;
  std::deque<LockAwaiter*> waiters_;
};

// A value that is only reachable while holding its AsyncMutex.
template <class T>
class AsyncMutexed {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard(AsyncMutex::Guard lock, T& value) noexcept : lock_(std::move(lock)), value_(&value) {}
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }

   private:
    AsyncMutex::Guard lock_;
    T* value_;
  };

  struct LockAwaiter {
    AsyncMutex::LockAwaiter inner;
    T* value;

    bool await_ready() noexcept { return inner.await_ready(); }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> waiter) {
      return inner.await_suspend(waiter);
    }
    Guard await_resume() noexcept { return Guard(inner.await_resume(), *value); }
  };

  template <class... Args>
  explicit AsyncMutexed(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // `auto guard = co_await mutexed.lock(); guard->...` inside a task.
  LockAwaiter lock() noexcept { return LockAwaiter{mutex_.lock(), &value_}; }
  std::optional<Guard> try_lock() noexcept {
    if (!mutex_.try_lock()) return std::nullopt;
    return Guard(AsyncMutex::Guard(mutex_, std::adopt_lock), value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

namespace detail {

// Counts arrivals; the coroutine waiting on it resumes on a worker once all have arrived or the
// latch was opened early (then later arrivals are dropped).
class Latch {
 public:
  class Awaiter {
   public:
    explicit Awaiter(Latch& latch) noexcept : latch_(&latch) {}
    bool await_ready() const {
      std::lock_guard lock(latch_->mutex_);
      return latch_->remaining_ == 0;
    }
    bool await_suspend(std::coroutine_handle<> waiter) const {
      std::lock_guard lock(latch_->mutex_);
      if (latch_->remaining_ == 0) return false;
      latch_->waiter_ = waiter;
      return true;
    }
    void await_resume() const noexcept {}

   private:
    Latch* latch_;
  };

  Latch(Runtime& runtime, std::size_t count) noexcept : runtime_(&runtime), remaining_(count) {}

  // publish runs under the latch's lock and only if the arrival still counts.
  template <class F>
  void arrive(F&& publish) {
    std::lock_guard lock(mutex_);
    if (remaining_ == 0) return;
    publish();
    if (--remaining_ == 0) wake_waiter();
  }
  void open() {
    std::lock_guard lock(mutex_);
    if (remaining_ == 0) return;
    remaining_ = 0;
    wake_waiter();
  }
  Awaiter wait() noexcept { return Awaiter(*this); }

 private:
  void wake_waiter() {
    if (!waiter_) return;
    runtime_->post([waiter = std::exchange(waiter_, {})] { waiter.resume(); });
  }

  Runtime* runtime_;
  std::mutex mutex_;
  std::size_t remaining_;
  std::coroutine_handle<> waiter_;
};

template <class T>
struct JoinState {
  JoinState(Runtime& runtime, std::size_t count) : latch(runtime, count), slots(count) {}

  Latch latch;
  std::vector<std::optional<T>> slots;
  std::exception_ptr error;  // the first failure
};

template <class T>
Task<void> join_one(Task<T> task, std::shared_ptr<JoinState<T>> state, std::size_t index) {
  std::optional<T> value;
  std::exception_ptr error;
  try {
    value.emplace(co_await std::move(task));
  } catch (...) {
    error = std::current_exception();
  }
  state->latch.arrive([&] {
    state->slots[index] = std::move(value);
    if (error && !state->error) state->error = error;
  });
}

template <class T>
Task<void> fulfil(Task<T> task, std::promise<T> promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      promise.set_value();
    } else {
      promise.set_value(co_await std::move(task));
    }
  } catch (...) {
    promise.set_exception(std::current_exception());
  }
}

struct Unit {};

Task<Unit> as_unit(Task<void> task);

}  // namespace detail

// Runs all tasks concurrently on the awaiting task's runtime; yields their results in the order
// of the input. If any fails, the first failure is rethrown once all have finished.
template <class T>
Task<std::vector<T>> when_all(std::vector<Task<T>> tasks) {
  Runtime& runtime = co_await current_runtime();
  auto state = std::make_shared<detail::JoinState<T>>(runtime, tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    runtime.spawn(detail::join_one(std::move(tasks[i]), state, i));
  }
  co_await state->latch.wait();
  if (state->error) std::rethrow_exception(state->error);
  std::vector<T> results;
  results.reserve(state->slots.size());
  for (std::optional<T>& slot : state->slots) results.push_back(std::move(*slot));
  co_return results;
}

Task<void> when_all(std::vector<Task<void>> tasks);

// Yields the task's result, or nothing once the limit has passed. A task that runs late keeps
// running detached; its result is dropped.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, std::chrono::steady_clock::duration limit) {
  Runtime& runtime = co_await current_runtime();
  auto state = std::make_shared<detail::JoinState<T>>(runtime, 1);
  const detail::TimerId timer = detail::arm_timer(runtime, limit, [weak = std::weak_ptr(state)] {
    if (auto alive = weak.lock()) alive->latch.open();
  });
  runtime.spawn(detail::join_one(std::move(task), state, 0));
  co_await state->latch.wait();
  detail::cancel_timer(runtime, timer);
  if (state->error) std::rethrow_exception(state->error);
  co_return std::move(state->slots[0]);
}

// True if the task finished within the limit.
Task<bool> with_timeout(Task<void> task, std::chrono::steady_clock::duration limit);

// Starts the task on a worker; the future gets its result or exception. If the runtime is
// destroyed before the task finishes, the future reports a broken promise.
template <class T>
std::future<T> spawn_future(Runtime& runtime, Task<T> task) {
  std::promise<T> promise;
  std::future<T> result = promise.get_future();
  runtime.spawn(detail::fulfil(std::move(task), std::move(promise)));
  return result;
}

// Runs the task and waits for it. Never call it on one of the runtime's own threads.
template <class T>
T block_on(Runtime& runtime, Task<T> task) {
  return spawn_future(runtime, std::move(task)).get();
}

}  // namespace base::rt
