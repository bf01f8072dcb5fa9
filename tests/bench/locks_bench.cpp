/*
 * Lock and unlock throughput of the kernel's locks against the host's: the queued spinlock,
 * the mutex and the read-write semaphore (both sides) beside std::mutex and a plain
 * test-and-set lock, alone and with 2, 4 and 8 threads contending for one lock.  Each
 * iteration takes and drops the lock around a short critical section (one shared counter).
 */
#include <atomic>
#include <mutex>

#include <benchmark/benchmark.h>

#include <norvu/mutex.h>
#include <norvu/rwsem.h>
#include <norvu/spinlock.h>

namespace {

/* The plain test-and-set lock: one exchange to take, spin reading while held. */
struct tas_lock {
	std::atomic<int> word{ 0 };

	void lock()
	{
		while (word.exchange(1, std::memory_order_acquire)) {
			while (word.load(std::memory_order_relaxed))
				__builtin_ia32_pause();
		}
	}
	void unlock() { word.store(0, std::memory_order_release); }
};

long shared_counter;

DEFINE_SPINLOCK(bench_spinlock);
DEFINE_MUTEX(bench_mutex);
DECLARE_RWSEM(bench_rwsem);
std::mutex bench_std_mutex;
tas_lock bench_tas;

template <typename Lock, typename Unlock>
void run(benchmark::State &state, Lock lock, Unlock unlock)
{
	for (auto _ : state) {
		lock();
		shared_counter++;
		unlock();
	}
	state.SetItemsProcessed(state.iterations());
}

void BM_spinlock(benchmark::State &state)
{
	run(state, [] { spin_lock(&bench_spinlock); }, [] { spin_unlock(&bench_spinlock); });
}

void BM_mutex(benchmark::State &state)
{
	run(state, [] { mutex_lock(&bench_mutex); }, [] { mutex_unlock(&bench_mutex); });
}

void BM_rwsem_write(benchmark::State &state)
{
	run(state, [] { down_write(&bench_rwsem); }, [] { up_write(&bench_rwsem); });
}

void BM_rwsem_read(benchmark::State &state)
{
	/* Readers share: the counter is read, not written. */
	for (auto _ : state) {
		down_read(&bench_rwsem);
		benchmark::DoNotOptimize(shared_counter);
		up_read(&bench_rwsem);
	}
	state.SetItemsProcessed(state.iterations());
}

void BM_std_mutex(benchmark::State &state)
{
	run(state, [] { bench_std_mutex.lock(); }, [] { bench_std_mutex.unlock(); });
}

void BM_tas_lock(benchmark::State &state)
{
	run(state, [] { bench_tas.lock(); }, [] { bench_tas.unlock(); });
}

#define LOCK_BENCH(fn) BENCHMARK(fn)->ThreadRange(1, 8)->UseRealTime()

LOCK_BENCH(BM_spinlock);
LOCK_BENCH(BM_mutex);
LOCK_BENCH(BM_rwsem_write);
LOCK_BENCH(BM_rwsem_read);
LOCK_BENCH(BM_std_mutex);
LOCK_BENCH(BM_tas_lock);

} /* namespace */
