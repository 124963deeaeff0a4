"""Databases that hold what a production database collects and a worker's
search cannot act on, made as users make them: runs started through
PyDurableEngine.run, signals, cancels and unpauses through the engine, and
retries left by workers. The search-cost test and the bench build their
small and large databases here.

The kinds of stored rows, by the name of their count in `build`:
- completed, cancelled: ended runs. Each has an event sent after its end (a
  late or repeated signal), and each cancelled run a second cancel, which is
  stored and never applied: events and requests of ended runs;
- parked: runs at a delay of a day, each with an event already sent for the
  signal it will await after the delay (an event sent before its run
  reached its wait);
- waiting: runs awaiting a signal, each with an event of another signal
  queued and none of the one it awaits;
- retrying: runs whose task failed, its retry due in an hour (only a worker
  leaves a run waiting for its retry: an engine's run sleeps through it);
- elsewhere_ready, elsewhere_parked, elsewhere_due: runs of workflows the
  searching worker does not serve, at a task no one holds, at a delay of a
  day, and at a delay that is due.

A pause request of a completed run cannot be made through the module (it is
refused, and one made while the run still ran is applied at its next
checkpoint), so the ended runs' requests are cancels.

Not thread-safe: one build at a time.
"""

import gc
import queue
import threading
import time

import velmor._velmor as v

DAY = 86_400.0
HOUR = 3_600.0



def flow(name, *steps):
    """A workflow from steps, each a builder method's name and arguments."""
    builder = v.PyFlowBuilder(name)
    for method, *args in steps:
        getattr(builder, method)(*args)
    return builder.build()


# The workflows of the stored rows; each names its tasks apart, so that no
# two share a definition hash.


ENDED = flow("ended", ("then", "ended-a"))
CANCELLED = flow("cancelled", ("then", "cancelled-a"), ("then", "cancelled-b"))
PARKED = flow("parked", ("delay", "nap", DAY), ("wait_for_signal", "wait", "go"),
               ("then", "parked-a"))
WAITING = flow("waiting", ("wait_for_signal", "wait", "go"), ("then", "waiting-a"))
RETRYING = flow("retrying", ("delay", "start", 0.001),
                 ("then", "retrying-a", v.PyTaskMetadata(retries=v.PyRetryPolicy(3, HOUR, 1.0))))
ELSEWHERE_READY = flow("elsewhere-ready", ("then", "elsewhere-p"), ("then", "elsewhere-a"))
ELSEWHERE_PARKED = flow("elsewhere-parked", ("delay", "nap", DAY), ("then", "elsewhere-b"))
ELSEWHERE_DUE = flow("elsewhere-due", ("delay", "nap", 0.001), ("then", "elsewhere-c"))

# What a worker of the measured workflows serves of the stored rows' workflows.
SERVED = [(ENDED, {}), (CANCELLED, {}), (PARKED, {}), (WAITING, {}), (RETRYING, {})]

KINDS = ["completed", "cancelled", "parked", "waiting", "retrying",
         "elsewhere_ready", "elsewhere_parked", "elsewhere_due"]


def counts(each, ended=None):
    """Every kind at `each` runs, the two kinds of ended runs at half of
    `ended` each."""
    out = dict.fromkeys(KINDS, each)
    if ended is not None:
        out["completed"] = out["cancelled"] = ended // 2
    return out


def _expect(status, check, what):
    if not check(status):
        raise RuntimeError(f"{what}: {status!r}")


class _Maker:
    """One building thread's engine and the steps that make each kind."""

    def __init__(self, backend):
        self.engine = v.PyDurableEngine(backend)
        engine = self.engine
        self.tasks = {
            "ended-a": lambda x: x,
            "cancelled-a": lambda x: engine.cancel(x) or x,
            "cancelled-b": lambda x: x,
            "elsewhere-p": lambda x: engine.pause(x) or x,
        }

    def make(self, kind, i):
        e, tasks = self.engine, self.tasks
        if kind == "completed":
            _expect(e.run(ENDED, i, i, tasks), lambda s: s.is_completed(), i)
            e.send_signal(i, "late", 1)
        elif kind == "cancelled":
            _expect(e.run(CANCELLED, i, i, tasks), lambda s: s.status == "cancelled", i)
            e.send_signal(i, "late", 1)
            e.cancel(i)
        elif kind == "parked":
            _expect(e.run(PARKED, i, i, tasks), lambda s: s.is_waiting(), i)
            e.send_signal(i, "go", 1)
        elif kind == "waiting":
            _expect(e.run(WAITING, i, i, tasks), lambda s: s.is_awaiting_signal(), i)
            e.send_signal(i, "other", 1)
        elif kind == "retrying":
            _expect(e.run(RETRYING, i, i, tasks), lambda s: s.is_waiting(), i)
        elif kind == "elsewhere_ready":
            _expect(e.run(ELSEWHERE_READY, i, i, tasks), lambda s: s.status == "paused", i)
            e.unpause(i)
        elif kind == "elsewhere_parked":
            _expect(e.run(ELSEWHERE_PARKED, i, i, tasks), lambda s: s.is_waiting(), i)
        elif kind == "elsewhere_due":
            _expect(e.run(ELSEWHERE_DUE, i, i, tasks), lambda s: s.is_waiting(), i)
        else:
            raise ValueError(kind)


def _in_threads(backend, items, threads):
    """Makes every (kind, instance id) of `items`, spread over `threads`
    threads with an engine each."""
    work = queue.SimpleQueue()
    for item in items:
        work.put(item)
    errors = []

    def serve():
        maker = _Maker(backend)
        try:
            while not errors:
                try:
                    kind, i = work.get_nowait()
                except queue.Empty:
                    return
                maker.make(kind, i)
        except BaseException as e:  # reported by the caller
            errors.append(e)

    started = [threading.Thread(target=serve) for _ in range(threads)]
    for t in started:
        t.start()
    for t in started:
        t.join()
    gc.collect()
    if errors:
        raise errors[0]


def _leave_retrying(backend, ids, workers):
    """Workers carry each run of `ids` (parked at RETRYING's short delay) to
    its task, which fails: the run then waits an hour for its retry."""
    failed = set()
    lock = threading.Lock()

    def fail(x):
        with lock:
            failed.add(x)
        raise RuntimeError("not now")

    pending = set(ids)
    handles = [v.PyWorker(f"builder-{w}", backend, 0.001, 60.0).start(
        [(RETRYING, {"retrying-a": fail})]) for w in range(workers)]
    try:
        deadline = time.monotonic() + 600
        while True:
            with lock:
                if pending <= failed:
                    break
            if time.monotonic() > deadline:
                raise RuntimeError(f"workers failed {len(failed)} of {len(pending)} runs")
            time.sleep(0.05)
    finally:
        # A worker stops between runs: the failed run's retry is saved.
        for h in handles:
            h.shutdown()
        for h in handles:
            h.join()


def build(url, how_many, prefix="", threads=6, workers=4):
    """Makes `how_many[kind]` runs of each kind in the database of `url`,
    their ids `prefix` + kind + number. The retrying runs come first, alone,
    so that their workers meet no other work."""
    backend = v.PyPostgresBackend(url)
    ids = {kind: [f"{prefix}{kind}-{n}" for n in range(how_many.get(kind, 0))] for kind in KINDS}
    if ids["retrying"]:
        _in_threads(backend, [("retrying", i) for i in ids["retrying"]], threads)
        _leave_retrying(backend, ids["retrying"], workers)
    # Interleaved, as the rows of a database in use are.
    items = [(kind, i) for kind in KINDS if kind != "retrying" for i in ids[kind]]
    items.sort(key=lambda item: int(item[1].rsplit("-", 1)[1]))
    _in_threads(backend, items, threads)
    del backend
    gc.collect()
