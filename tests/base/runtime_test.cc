/*
 * Exercises a coroutine runtime: tasks and their results, worker scheduling, an async mutex, a
 * pool for blocking calls, timers, joins, timeouts and shutdown. Small coroutines act as probes; a
 * test hands them to a Runtime and waits either on the future from spawn_future or, for detached
 * work, on a Countdown. Both waits are bounded, so a lost wake-up fails an assertion instead of
 * blocking the wait forever. Several tests use a single worker to make the order of execution
 * predictable. The shutdown tests let the Runtime go out of scope with work pending and count the
 * destroyed coroutine frames.
 */
#include "base/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

namespace base::rt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The upper bound of a wait, reached when something hangs; a passing test does not spend this
// time.
constexpr auto kPatience = 10s;

// Options other than the number of workers keep their defaults.
Runtime::Options with_workers(std::size_t count) {
  Runtime::Options options;
  options.worker_threads = count;
  return options;
}

template <class T>
bool finished(std::future<T>& result) {
  // Leaves the result in the future for a later get. A task that ended with an exception counts as
  // finished too.
  return result.wait_for(kPatience) == std::future_status::ready;
}

// Lets the test thread wait, bounded, until a number of detached jobs have arrived.
class Countdown {
 public:
  explicit Countdown(int count) : remaining_(count), future_(done_.get_future()) {}
  void arrive() {
    // The one arrival that reaches zero fulfils the promise. Later ones go below zero and skip it,
    // since a second set_value would throw. A Countdown started at 0 therefore never completes.
    if (--remaining_ == 0) done_.set_value();
  }
  bool wait() { return future_.wait_for(kPatience) == std::future_status::ready; }

 private:
  std::atomic<int> remaining_;
  // Has to be declared before future_, which is obtained from it in the constructor's initialiser
  // list.
  std::promise<void> done_;
  std::future<void> future_;
};

Task<int> value_of(int value) {
  co_return value;
}

// Each level stays suspended until the one below has answered, so a depth of 100 keeps a chain of
// nested tasks alive and returns 100.
Task<int> count_down_from(int depth) {
  if (depth == 0) co_return 0;
  co_return 1 + co_await count_down_from(depth - 1);
}

Task<std::int64_t> sum_sequentially(int count) {
  std::int64_t sum = 0;
  for (int i = 0; i < count; ++i) sum += co_await value_of(i);
  co_return sum;
}

// The result can be moved but not copied, so this does not compile unless results are moved all
// the way to the awaiter.
Task<std::unique_ptr<int>> boxed(int value) {
  co_return std::make_unique<int>(value);
}

Task<int> failing() {
  throw std::runtime_error("failed on purpose");
  // Unreachable, but needed: co_return is what makes this function a coroutine. Without it the
  // exception would leave the call itself and not travel through the task.
  co_return 0;
}

Task<int> unbox_and_add(int value) {
  // The box lives in the coroutine frame and must survive the second wait: with value 5 the answer
  // is 5 + 100 = 105.
  std::unique_ptr<int> box = co_await boxed(value);
  co_return *box + co_await count_down_from(100);
}

Task<bool> failure_reaches_awaiter() {
  try {
    co_await failing();
  } catch (const std::runtime_error&) {
    co_return true;
  }
  co_return false;
}

// Covers three routes: a value through nested awaits, an exception caught by an awaiting
// coroutine, and an exception that no coroutine catches and that surfaces in the future's get.
TEST(TaskTest, ValuesAndFailuresFlowThroughCoAwait) {
  Runtime runtime(with_workers(2));

  auto unboxed = spawn_future(runtime, unbox_and_add(5));
  ASSERT_TRUE(finished(unboxed));
  EXPECT_EQ(unboxed.get(), 105);

  auto caught = spawn_future(runtime, failure_reaches_awaiter());
  ASSERT_TRUE(finished(caught));
  EXPECT_TRUE(caught.get());

  auto uncaught = spawn_future(runtime, failing());
  ASSERT_TRUE(finished(uncaught));
  EXPECT_THROW(uncaught.get(), std::runtime_error);
}

// The awaited tasks finish without waiting for anything. If each completion resumed its awaiter
// through a nested call that stayed on the stack, 300,000 rounds would pile up that many frames.
TEST(TaskTest, ManySynchronousCompletionsKeepTheStackFlat) {
  Runtime runtime(with_workers(1));
  constexpr int kCount = 300000;
  auto sum = spawn_future(runtime, sum_sequentially(kCount));
  ASSERT_TRUE(finished(sum));
  // The sum is 44,999,850,000, beyond 32 bits, hence the cast before the multiplication.
  EXPECT_EQ(sum.get(), static_cast<std::int64_t>(kCount) * (kCount - 1) / 2);
}

TEST(TaskTest, BlockOnReturnsTheResultAndRethrowsTheFailure) {
  Runtime runtime(with_workers(2));
  // block_on has no time limit, so it runs on a thread of its own and the test waits for that
  // thread's future instead. The answer is 3 if the first call returned its value and the second
  // rethrew, and -1 if nothing was thrown.
  std::packaged_task<int()> call([&runtime] {
    const int value = block_on(runtime, count_down_from(3));
    try {
      block_on(runtime, failing());
    } catch (const std::runtime_error&) {
      return value;
    }
    return -1;
  });
  auto result = call.get_future();
  std::thread caller(std::move(call));
  const bool done = finished(result);
  // Destroying a std::thread that is still joinable ends the program, so a caller that hangs is
  // detached and the failure can be reported.
  done ? caller.join() : caller.detach();
  ASSERT_TRUE(done);
  EXPECT_EQ(result.get(), 3);
}

Task<void> note_thread(Runtime& runtime, std::thread::id caller, std::atomic<int>& on_caller,
                       Countdown& done) {
  // After this wait the coroutine must be on a worker, wherever its first part ran.
  co_await runtime.schedule();
  if (std::this_thread::get_id() == caller) ++on_caller;
  done.arrive();
}

TEST(RuntimeTest, SpawnedTasksAndPostedJobsRunOnWorkers) {
  Runtime runtime(with_workers(4));
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> on_caller{0};
  // Twenty spawned tasks and twenty posted jobs arrive once each.
  Countdown done(40);
  for (int i = 0; i < 20; ++i) {
    runtime.spawn(note_thread(runtime, caller, on_caller, done));
    runtime.post([&] {
      if (std::this_thread::get_id() == caller) ++on_caller;
      done.arrive();
    });
  }
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(on_caller, 0);
}

Task<void> nap(Runtime& runtime, Clock::duration length) {
  co_await runtime.sleep_for(length);
}

// Counts the waits after which the task found itself on another thread than its worker.
Task<int> count_thread_changes(Runtime& runtime, AsyncMutex& mutex) {
  // The thread seen at the start is the reference for the checks after each kind of wait.
  const std::thread::id worker = std::this_thread::get_id();
  int changes = 0;
  // The comparison adds 0 or 1, so the result counts how many waits came back on the wrong thread.
  const auto note = [&] { changes += std::this_thread::get_id() != worker; };

  {
    auto guard = co_await mutex.lock();  // handed over from a blocking-pool thread
    note();
  }
  co_await runtime.sleep_for(1ms);
  note();
  co_await runtime.spawn_blocking([] {});
  note();
  // The limit ends long before the nap, so this checks the resumption made by the timeout and not
  // by the finished task.
  co_await with_timeout(nap(runtime, 1s), 1ms);
  note();
  std::vector<Task<void>> naps;
  naps.push_back(nap(runtime, 1ms));
  naps.push_back(nap(runtime, 2ms));
  co_await when_all(std::move(naps));
  note();
  co_return changes;
}

// The test thread locks the mutex and a thread of the blocking pool unlocks it, so ownership must
// not be tied to a thread as with std::mutex.
Task<void> unlock_on_blocking_thread(Runtime& runtime, AsyncMutex& mutex) {
  co_await runtime.spawn_blocking([&mutex] { mutex.unlock(); });
}

TEST(RuntimeTest, WaitsResumeOnTheTasksWorker) {
  Runtime runtime(with_workers(1));
  AsyncMutex mutex;
  // Taken before the tasks start, so that the checker really has to wait for the lock.
  ASSERT_TRUE(mutex.try_lock());
  // With one worker the checker parks on the mutex before the releasing task starts.
  auto changes = spawn_future(runtime, count_thread_changes(runtime, mutex));
  auto released = spawn_future(runtime, unlock_on_blocking_thread(runtime, mutex));
  ASSERT_TRUE(finished(changes));
  EXPECT_EQ(changes.get(), 0);
  EXPECT_TRUE(finished(released));
}

Task<void> increment_slowly(Runtime& runtime, AsyncMutexed<int>& counter, int times) {
  for (int i = 0; i < times; ++i) {
    auto guard = co_await counter.lock();
    // Reading, sleeping and writing back makes a broken lock visible: if two tasks both saw 4,
    // both would store 5 and one increment would be lost.
    const int seen = *guard;
    co_await runtime.sleep_for(50us);
    *guard = seen + 1;
  }
}

TEST(AsyncMutexTest, ExcludesConcurrentHoldersAcrossSuspension) {
  Runtime runtime(with_workers(4));
  AsyncMutexed<int> counter(0);
  constexpr int kTasks = 16;
  constexpr int kTimes = 10;
  std::vector<Task<void>> tasks;
  for (int i = 0; i < kTasks; ++i) tasks.push_back(increment_slowly(runtime, counter, kTimes));
  auto done = spawn_future(runtime, when_all(std::move(tasks)));
  ASSERT_TRUE(finished(done));
  // All tasks have ended and dropped their guards, so the lock must be free at once. The first
  // star below unwraps the optional, the second the guard, and the total must be 16 * 10 = 160.
  auto guard = counter.try_lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(**guard, kTasks * kTimes);
}

Task<void> wait_in_line(AsyncMutex& mutex, std::vector<int>& order, int id, Countdown& done) {
  auto guard = co_await mutex.lock();
  // `order` has no lock of its own; the guard held to the end of the coroutine protects it.
  order.push_back(id);
  done.arrive();
}

Task<void> release_to_queue(Runtime& runtime, AsyncMutex& mutex, std::vector<int>& order,
                            std::atomic<bool>& overtaken, Countdown& done) {
  auto guard = co_await mutex.lock();
  // The waiters are spawned while the lock is held, so each one has to queue, in order of id.
  for (int id = 0; id < 8; ++id) runtime.spawn(wait_in_line(mutex, order, id, done));
  co_await runtime.schedule();  // with one worker, every waiter has parked by now
  guard.unlock();
  // Unlocking must pass ownership straight to the first waiter. If it merely marked the mutex as
  // free, this attempt could succeed and overtake the whole queue.
  overtaken = mutex.try_lock();
}

TEST(AsyncMutexTest, HandsOverToWaitersInArrivalOrder) {
  Runtime runtime(with_workers(1));
  AsyncMutex mutex;
  std::vector<int> order;
  std::atomic<bool> overtaken{false};
  Countdown done(8);
  runtime.spawn(release_to_queue(runtime, mutex, order, overtaken, done));
  ASSERT_TRUE(done.wait());
  EXPECT_FALSE(overtaken);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

Task<void> take_turn(AsyncMutex& mutex, Countdown& done) {
  auto guard = co_await mutex.lock();
  done.arrive();
}

Task<void> work_briefly(Countdown& done) {
  done.arrive();
  co_return;
}

// Twenty tasks wait for a held lock on two workers. If a waiting task blocked its thread, both
// workers would be stuck and the two short tasks could not run.
TEST(AsyncMutexTest, WaitersHoldNoWorker) {
  Runtime runtime(with_workers(2));
  AsyncMutex mutex;
  ASSERT_TRUE(mutex.try_lock());
  // Adopts the lock taken on the line above, so the guard releases it even if an assertion leaves
  // the test early.
  AsyncMutex::Guard held(mutex, std::adopt_lock);
  Countdown waiters_done(20);
  Countdown others_done(2);
  for (int i = 0; i < 20; ++i) runtime.spawn(take_turn(mutex, waiters_done));
  for (int i = 0; i < 2; ++i) runtime.spawn(work_briefly(others_done));

  ASSERT_TRUE(others_done.wait());
  // One release is enough for all twenty, since each waiter frees the lock for the next when its
  // guard goes.
  held.unlock();
  EXPECT_TRUE(waiters_done.wait());
}

Task<int> blocking_identity(Runtime& runtime, int value) {
  co_return co_await runtime.spawn_blocking([value] {
    std::this_thread::sleep_for(200ms);
    return value;
  });
}

Task<bool> blocking_failure_reaches_awaiter(Runtime& runtime) {
  try {
    // The explicit return type makes this a call with an int result; a body that just throws would
    // be deduced as void.
    co_await runtime.spawn_blocking([]() -> int { throw std::runtime_error("failed"); });
  } catch (const std::runtime_error&) {
    co_return true;
  }
  co_return false;
}

TEST(BlockingTest, CallsRunInParallelBeyondTheWorkers) {
  Runtime runtime(with_workers(2));
  std::vector<Task<int>> calls;
  for (int i = 0; i < 8; ++i) calls.push_back(blocking_identity(runtime, i));
  const Clock::time_point start = Clock::now();
  auto results = spawn_future(runtime, when_all(std::move(calls)));
  ASSERT_TRUE(finished(results));
  EXPECT_LT(Clock::now() - start, 1s);
  // when_all returns results by position in the input, whichever call finishes first.
  EXPECT_EQ(results.get(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));

  auto failure = spawn_future(runtime, blocking_failure_reaches_awaiter(runtime));
  ASSERT_TRUE(finished(failure));
  EXPECT_TRUE(failure.get());
}

struct Concurrency {
  std::atomic<int> now{0};
  std::atomic<int> peak{0};
};

Task<int> measured_call(Runtime& runtime, Concurrency& concurrency) {
  co_return co_await runtime.spawn_blocking([&concurrency] {
    const int running = ++concurrency.now;
    int peak = concurrency.peak;
    // Raises the peak without a lock. A failed exchange reloads `peak`, and the loop ends once
    // this thread has stored its count or another has stored one at least as high.
    while (running > peak && !concurrency.peak.compare_exchange_weak(peak, running)) {
    }
    std::this_thread::sleep_for(100ms);
    --concurrency.now;
    return running;
  });
}

// Four calls compete for two blocking threads, so the peak must be exactly 2: the limit is reached
// but not passed. The pause of 200 ms exceeds the idle timeout of 30 ms, so the second round needs
// new threads.
TEST(BlockingTest, PoolStaysWithinItsLimitAndRegrowsAfterIdleThreadsExit) {
  Runtime::Options options = with_workers(2);
  options.max_blocking_threads = 2;
  options.blocking_idle_timeout = 30ms;
  Runtime runtime(options);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Concurrency concurrency;
    std::vector<Task<int>> calls;
    for (int i = 0; i < 4; ++i) calls.push_back(measured_call(runtime, concurrency));
    auto done = spawn_future(runtime, when_all(std::move(calls)));
    ASSERT_TRUE(finished(done));
    EXPECT_EQ(concurrency.peak, 2);
    std::this_thread::sleep_for(200ms);  // long enough for the idle threads to exit
  }
}

Task<int> sleep_then_note(Runtime& runtime, int id, Clock::duration length, std::vector<int>& woken,
                          std::mutex& woken_mutex) {
  co_await runtime.sleep_for(length);
  // Locked after the last wait, so this ordinary mutex is not held while the coroutine is
  // suspended.
  std::lock_guard lock(woken_mutex);
  woken.push_back(id);
  co_return id;
}

TEST(TimerTest, SleepsEndInDeadlineOrderWithoutHoldingTheWorker) {
  Runtime runtime(with_workers(1));
  std::vector<int> woken;
  std::mutex woken_mutex;
  std::vector<Task<int>> sleeps;
  for (int id = 0; id < 6; ++id) {
    // Id 0 sleeps 600 ms and id 5 sleeps 100 ms, so the tasks wake in the reverse of the order in
    // which they were added.
    sleeps.push_back(sleep_then_note(runtime, id, (6 - id) * 100ms, woken, woken_mutex));
  }
  const Clock::time_point start = Clock::now();
  auto results = spawn_future(runtime, when_all(std::move(sleeps)));
  ASSERT_TRUE(finished(results));
  const Clock::duration elapsed = Clock::now() - start;
  // Side by side they take the longest sleep; one after the other would take 2,100 ms. The
  // margin between is wide enough for a loaded machine (or wine) to wake a sleeper late.
  EXPECT_GE(elapsed, 600ms);
  EXPECT_LT(elapsed, 1500ms);
  // The results still follow the input order, unlike the wake-up order checked next.
  EXPECT_EQ(results.get(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(woken, (std::vector<int>{5, 4, 3, 2, 1, 0}));
}

Task<void> count_after_nap(Runtime& runtime, std::atomic<int>& count) {
  co_await runtime.sleep_for(10ms);
  ++count;
}

// Fails after 5 ms, while the sibling task in the same when_all still has a longer nap ahead.
Task<void> fail_after_nap(Runtime& runtime) {
  co_await runtime.sleep_for(5ms);
  throw std::runtime_error("failed");
}

// Answers how many of three tasks had finished when when_all returned, or -1 on a wrong failure
// report.
Task<int> join_void_tasks(Runtime& runtime) {
  // With no tasks there is no completion to wait for, so the join has to finish by itself.
  co_await when_all(std::vector<Task<void>>{});
  std::atomic<int> count{0};
  std::vector<Task<void>> tasks;
  for (int i = 0; i < 3; ++i) tasks.push_back(count_after_nap(runtime, count));
  co_await when_all(std::move(tasks));
  const int finished_count = count;

  std::vector<Task<void>> with_failure;
  with_failure.push_back(count_after_nap(runtime, count));
  with_failure.push_back(fail_after_nap(runtime));
  try {
    co_await when_all(std::move(with_failure));
  } catch (const std::runtime_error&) {
    // The count must have gone from 3 to 4 by now: when_all reports the failure after the sibling
    // has finished too. An early return would also leave that sibling with a reference to a
    // `count` that is already destroyed.
    co_return count == finished_count + 1 ? finished_count : -1;
  }
  co_return -1;
}

TEST(TimerTest, WhenAllOfVoidTasksWaitsForEveryOneAndReportsFailure) {
  Runtime runtime(with_workers(2));
  auto finished_count = spawn_future(runtime, join_void_tasks(runtime));
  ASSERT_TRUE(finished(finished_count));
  EXPECT_EQ(finished_count.get(), 3);
}

Task<int> work_for(Runtime& runtime, Clock::duration length, Countdown& done) {
  co_await runtime.sleep_for(length);
  done.arrive();
  co_return 7;
}

Task<void> work_for_void(Runtime& runtime, Clock::duration length, Countdown& done) {
  co_await work_for(runtime, length, done);
}

Task<bool> in_time_with_value(Runtime& runtime, Clock::duration length, Clock::duration limit,
                              Countdown& done) {
  const std::optional<int> value = co_await with_timeout(work_for(runtime, length, done), limit);
  // A timeout yields an empty optional, which compares unequal to 7, so a wrong value and a missed
  // limit both give false.
  co_return value == std::optional<int>(7);
}

Task<bool> in_time_without_value(Runtime& runtime, Clock::duration length, Clock::duration limit,
                                 Countdown& done) {
  // A task without a result has nothing to put in an optional; here the timeout answers with a
  // plain bool.
  co_return co_await with_timeout(work_for_void(runtime, length, done), limit);
}

TEST(TimerTest, WithTimeoutAnswersAtTheEarlierOfResultAndLimit) {
  struct Case {
    const char* name;
    Clock::duration work;
    Clock::duration limit;
    bool in_time;
  };
  const Case cases[] = {
      {"finishes first", 10ms, 5s, true},
      {"limit passes first", 300ms, 20ms, false},
  };
  Runtime runtime(with_workers(2));
  for (const Case& c : cases) {
    for (bool with_value : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (with_value ? " with value" : " without value"));
      // The task refers to this object even after its time limit, which is why each turn waits for
      // the arrival before leaving the scope.
      Countdown work_done(1);
      const Clock::time_point start = Clock::now();
      auto answer = spawn_future(
          runtime, with_value ? in_time_with_value(runtime, c.work, c.limit, work_done)
                              : in_time_without_value(runtime, c.work, c.limit, work_done));
      ASSERT_TRUE(finished(answer));
      // In the late case the work takes 300 ms, so an answer within 250 ms shows that the timeout
      // did not wait for it. In the other case it shows that the limit of 5 s was not waited out.
      EXPECT_LT(Clock::now() - start, 250ms);
      EXPECT_EQ(answer.get(), c.in_time);
      EXPECT_TRUE(work_done.wait());  // a late task still runs to its end
    }
  }
}

// Lives in a coroutine frame and counts its destruction: a leaked frame leaves the counter too
// low, a frame destroyed twice makes it too high.
struct Sentinel {
  std::atomic<int>* destroyed;
  ~Sentinel() { ++*destroyed; }
};

// Of the six tasks run from this, one gets the lock and sleeps while the others stay parked. The
// arrival comes before the lock, so it shows that a task has started, not that it has parked.
Task<void> lock_and_sleep(Runtime& runtime, AsyncMutex& mutex, std::atomic<int>& destroyed,
                          Countdown& started) {
  Sentinel sentinel{&destroyed};
  started.arrive();
  auto guard = co_await mutex.lock();
  co_await runtime.sleep_for(1h);
}

Task<void> block_then_sleep(Runtime& runtime, std::atomic<int>& destroyed, Countdown& started) {
  Sentinel sentinel{&destroyed};
  started.arrive();
  co_await runtime.spawn_blocking([] { std::this_thread::sleep_for(100ms); });
  co_await runtime.sleep_for(1h);
}

// The job captures heap data and is still running when the runtime goes away.
Task<void> wait_in_blocking_call(Runtime& runtime, std::atomic<int>& destroyed,
                                 Countdown& started) {
  Sentinel sentinel{&destroyed};
  std::string owned(64, 'x');
  // The job holds its own copy of the string, so it does not depend on the coroutine frame
  // surviving while it runs.
  auto job = [owned, &started] {
    started.arrive();
    std::this_thread::sleep_for(100ms);
    return owned.size();
  };
  co_await runtime.spawn_blocking(std::move(job));
  co_await runtime.sleep_for(1h);
}

// The job itself signals the start, so the block ends while it still sleeps. The counter and the
// Countdown are declared outside the block because the job and the frame use them during shutdown.
TEST(ShutdownTest, TaskWaitingOnABlockingCallIsDestroyedOnce) {
  std::atomic<int> destroyed{0};
  Countdown started(1);
  {
    Runtime runtime(with_workers(1));
    runtime.spawn(wait_in_blocking_call(runtime, destroyed, started));
    ASSERT_TRUE(started.wait());
  }
  EXPECT_EQ(destroyed, 1);
}

// Seven frames are pending when the runtime goes: one asleep with the lock, five parked on it and
// one in a blocking call.
TEST(ShutdownTest, DestroysParkedAndSleepingTasksAndReleasesTheirLocks) {
  AsyncMutex mutex;
  std::atomic<int> destroyed{0};
  Countdown started(7);
  const Clock::time_point start = Clock::now();
  {
    Runtime runtime(with_workers(2));
    for (int i = 0; i < 6; ++i) runtime.spawn(lock_and_sleep(runtime, mutex, destroyed, started));
    runtime.spawn(block_then_sleep(runtime, destroyed, started));
    ASSERT_TRUE(started.wait());
    std::this_thread::sleep_for(20ms);  // lets the waiters park
  }
  // Far below the one-hour sleeps, so shutdown must abandon them rather than wait.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(destroyed, 7);
  // Succeeds if destroying the frames ran their guards and no parked waiter was left as owner. The
  // mutex outlives the runtime so that those guards can still unlock it.
  ASSERT_TRUE(mutex.try_lock());
  mutex.unlock();
}

}  // namespace
}  // namespace base::rt
