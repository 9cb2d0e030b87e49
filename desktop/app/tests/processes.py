"""What the launcher's processes hold, read from /proc: shared by the window tests and the benchmarks."""

import pathlib


def process_tree(pid):
    """The program and every process it started, directly or not, that is still there."""
    children = {}
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry.name))
    tree, todo = [], [pid]
    while todo:
        current = todo.pop()
        tree.append(current)
        todo.extend(children.get(current, []))
    return tree


def pss_kib(pids):
    """The processes' proportional set size, in KiB (a process gone counts nothing)."""
    total = 0
    for pid in pids:
        try:
            for line in pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
                if line.startswith("Pss:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


def web_processes(launcher_pid):
    """The launcher's web processes (the engine names them in their command)."""
    pids = []
    for pid in process_tree(launcher_pid):
        try:
            if pathlib.Path(f"/proc/{pid}/comm").read_text().startswith("WebKitWebProces"):
                pids.append(pid)
        except OSError:
            pass
    return pids


def web_process_mib(launcher_pid):
    """PSS of the launcher's web processes, in MiB."""
    return pss_kib(web_processes(launcher_pid)) / 1024
