"""The bench's results as a text table and as a PNG plot.

Not thread-safe: one report at a time.
"""


def _size(size):
    return f"{size // 1024} KB" if size >= 1024 else f"{size} B"


def _num(value, digits=1):
    return f"{value:,.{digits}f}"


def table(results):
    lines = [results["title"], results["setting"], ""]

    steps = results.get("pg_steps", [])
    if steps:
        lines += [
            "Durable steps on PostgreSQL: PyDurableEngine on PyPostgresBackend, per step",
            f"  {'N':>5} {'output':>7} {'runs':>5} {'p50 ms':>9} {'p99 ms':>9} {'mean ms':>9}"
            f" {'stmts':>7} {'round trips':>12} {'commits':>8} {'WAL bytes':>11}",
        ]
        cut = []
        for case in steps:
            t, c = case["timing"], case["counts"]
            mark = "*" if t["cut_at"] else " "
            lines.append(
                f"  {case['n']:>5} {_size(case['size']):>7} {t['runs']:>5}"
                f" {_num(t['p50_ms'], 2):>9} {_num(t['p99_ms'], 2):>9} {_num(t['mean_ms'], 2):>9}"
                f" {_num(c['statements']):>7} {_num(c['round_trips']):>12}"
                f" {_num(c['commits']):>8} {_num(c['wal_bytes'], 0):>11}{mark}"
            )
            if t["cut_at"]:
                cut.append(f"N = {case['n']}, {_size(case['size'])}: step {t['cut_at']}")
        lines += [
            "  A step: a task's call, the checkpoint of its result and the store's checks",
            "  up to the next task's call; the mean is the runs' whole time over their steps.",
            "  Statements exclude BEGIN/COMMIT/ROLLBACK. The counts come from a separate pass",
            "  through a counting proxy; a run's start and end are spread over its steps.",
        ]
        if cut:
            lines += [
                "  * The run used up its time and was cut; its figures cover the steps before",
                "    the cut only: " + "; ".join(cut) + ".",
            ]
        lines.append("")

    threads = results.get("pg_threads", [])
    if threads:
        t0 = threads[0]
        lines += [
            f"Durable runs per second on PostgreSQL: chains of {t0['steps']} steps with"
            f" {_size(t0['size'])} outputs, one engine per thread",
            f"  {'threads':>8} {'runs/s':>9} {'steps/s':>9}",
        ]
        for row in threads:
            lines.append(f"  {row['threads']:>8} {_num(row['runs_per_sec']):>9}"
                         f" {_num(row['steps_per_sec']):>9}")
        lines.append("")

    workers = results.get("pg_workers", [])
    if workers:
        w0 = workers[0]
        lines += [
            f"Worker tasks per second on PostgreSQL: PyWorker processes polling every"
            f" {w0['poll_ms']:g} ms, {w0['runs']} runs of a delay and {w0['steps']} tasks",
            f"  {'processes':>9} {'tasks/s':>9}  tasks per worker",
        ]
        for row in workers:
            lines.append(f"  {row['processes']:>9} {_num(row['tasks_per_sec']):>9}  "
                         + " ".join(str(n) for n in row["per_worker"]))
        lines.append("")

    load = results.get("search_load")
    if load:
        large = f"large ({load['each']:,} of each kind, {2 * load['each']:,} ended)"
        lines += [
            f"Worker tasks per second next to rows a search cannot act on: {load['processes']}"
            f" worker process, {load['small']['runs']} runs as above",
            f"  {'database':<44} {'tasks/s':>9}",
            f"  {'small (4 of each kind)':<44} {_num(load['small']['tasks_per_sec']):>9}",
            f"  {large:<44} {_num(load['large']['tasks_per_sec']):>9}",
            f"  large / small: {load['ratio']:.2f}",
            "  Kinds (tests/stored_runs.py): ended runs with a late event (half cancelled, with a",
            "  second cancel), delays of a day with an early event, signal waits with another",
            "  signal's event, retries due in an hour, and other workflows' ready, parked and due runs.",
            "",
        ]

    memory = results.get("memory_steps", [])
    if memory:
        lines += [
            "In-memory engines, per step",
            f"  {'engine':<34} {'N':>5} {'output':>7} {'p50 us':>8} {'p99 us':>8} {'mean us':>8}",
        ]
        for row in memory:
            lines.append(
                f"  {row['engine']:<34} {row['n']:>5} {_size(row['size']):>7}"
                f" {_num(row['p50_us']):>8} {_num(row['p99_us']):>8} {_num(row['mean_us']):>8}"
            )
        other = results.get("memory_other", {})
        for label, value in other.items():
            lines.append(f"  {label}: {_num(value, 2)} us per task")
        lines.append("")
    return "\n".join(lines)


def _steps_against_n(ax, steps):
    for color, size in enumerate(sorted({c["size"] for c in steps})):
        cases = [c for c in steps if c["size"] == size]
        for key, style in (("p50_ms", "-"), ("p99_ms", "--")):
            ax.plot([c["n"] for c in cases], [c["timing"][key] for c in cases], style,
                    color=f"C{color}", label=f"PostgreSQL, {_size(size)}, {key[:3]}")
            # A cut run shows as an open marker: it covers the early steps only.
            for c in cases:
                ax.plot(c["n"], c["timing"][key], "o", color=f"C{color}",
                        markerfacecolor="none" if c["timing"]["cut_at"] else f"C{color}")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("steps in the chain (N)")
    ax.set_ylabel("ms per step")
    ax.set_title("PostgreSQL: time per step (open marker: run cut)", fontsize=10)
    ax.legend(fontsize=7)
    ax.grid(True, which="both", alpha=0.3)


def _steps_within_run(ax, steps):
    for case in steps:
        series = case["timing"]["first_run_ms"]
        if case["n"] >= 100:
            ax.plot(range(1, len(series) + 1), series, linewidth=0.8,
                    label=f"N = {case['n']}, {_size(case['size'])}")
    ax.set_yscale("log")
    ax.set_xlabel("step number within one run")
    ax.set_ylabel("ms")
    ax.set_title("PostgreSQL: each step of one run", fontsize=10)
    ax.legend(fontsize=7)
    ax.grid(True, which="both", alpha=0.3)


def _counts(ax, steps):
    cases = [c for c in steps if c["size"] == min(c["size"] for c in steps)]
    keys = [("round_trips", "round trips"), ("statements", "statements"), ("commits", "commits")]
    width = 0.8 / len(cases)
    for i, case in enumerate(cases):
        xs = [k + i * width for k in range(len(keys))]
        bars = ax.bar(xs, [case["counts"][key] for key, _ in keys], width,
                      label=f"N = {case['n']}")
        ax.bar_label(bars, fmt="%.1f", fontsize=6)
    ax.set_xticks([k + 0.4 - width / 2 for k in range(len(keys))], [label for _, label in keys])
    ax.set_ylabel("per step")
    ax.set_title(f"PostgreSQL: per step, {_size(cases[0]['size'])} outputs", fontsize=10)
    ax.legend(fontsize=7)


def _memory(ax, memory):
    for engine in dict.fromkeys(r["engine"] for r in memory):
        for size in sorted({r["size"] for r in memory}):
            rows = [r for r in memory if r["engine"] == engine and r["size"] == size]
            ax.plot([r["n"] for r in rows], [r["p50_us"] for r in rows], "s-",
                    label=f"{engine}, {_size(size)}")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("steps in the chain (N)")
    ax.set_ylabel("us per step (p50)")
    ax.set_title("In memory: time per step", fontsize=10)
    ax.legend(fontsize=6)
    ax.grid(True, which="both", alpha=0.3)


def _line(ax, rows, x, y, xlabel, ylabel, title):
    if rows:
        ax.plot([r[x] for r in rows], [r[y] for r in rows], "o-")
        ax.set_xticks([r[x] for r in rows], [str(r[x]) for r in rows])
        for r in rows:
            ax.annotate(f"{r[y]:,.0f}", (r[x], r[y]), textcoords="offset points", xytext=(0, 6),
                        ha="center", fontsize=7)
    ax.set_ylim(bottom=0)
    ax.set_xlabel(xlabel)
    ax.set_ylabel(ylabel)
    ax.set_title(title, fontsize=10)
    ax.grid(True, alpha=0.3)


def plot(results, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import LogFormatter, ScalarFormatter

    fig, axes = plt.subplots(2, 3, figsize=(17, 9.5))
    fig.suptitle(results["title"] + "\n" + results["setting"], fontsize=9)
    steps = results.get("pg_steps", [])
    if steps:
        _steps_against_n(axes[0][0], steps)
        _steps_within_run(axes[0][1], steps)
        _counts(axes[0][2], steps)
    _memory(axes[1][0], results.get("memory_steps", []))
    _line(axes[1][1], results.get("pg_threads", []), "threads", "runs_per_sec", "threads",
          "runs per second", "PostgreSQL: durable runs per second")
    _line(axes[1][2], results.get("pg_workers", []), "processes", "tasks_per_sec",
          "worker processes", "tasks per second", "PostgreSQL: worker tasks per second")
    for ax in axes.flat:
        if ax.get_yscale() == "log":
            ax.yaxis.set_major_formatter(ScalarFormatter())
            # Plain numbers; the minor ticks are labelled when the axis spans
            # few decades.
            ax.yaxis.set_minor_formatter(LogFormatter(labelOnlyBase=False, minor_thresholds=(1.5, 0.5)))
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
