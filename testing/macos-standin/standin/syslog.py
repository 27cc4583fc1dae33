"""log show --start '@T' --end '@T': the world's log[] lines {"time", "text"} whose time lies
in [start, end], in time order, each as "<ISO time> <text>". The world may also hold
log_file: a path whose lines all fall in any window (for long outputs)."""
import datetime
import sys

from standin import world as w


def _time(text):
    if not text.startswith("@"):
        raise w.Failure(64, stderr=f"log: unsupported time '{text}'\n")
    try:
        return float(text[1:])
    except ValueError:
        raise w.Failure(64, stderr=f"log: invalid time '{text}'\n")


def handle(args):
    if len(args) != 5 or args[0] != "show" or args[1] != "--start" or args[3] != "--end":
        raise w.Failure(64, stderr="log: only 'show --start @T --end @T' is stood in for\n")
    start, end = _time(args[2]), _time(args[4])
    with w.locked() as world:
        lines = sorted((e for e in world.get("log", []) if start <= float(e.get("time", 0)) <= end),
                       key=lambda e: float(e["time"]))
        bulk = world.get("log_file")
    out = sys.stdout
    out.write("Timestamp                       Thread     Type        Activity             PID    TTL  \n")
    for e in lines:
        stamp = datetime.datetime.fromtimestamp(float(e["time"]), datetime.timezone.utc)
        out.write(f"{stamp.strftime('%Y-%m-%d %H:%M:%S.%f')}+0000 {e['text']}\n")
    if bulk:
        import shutil  # only worlds with a long log file: fnmatch and re come with it
        out.flush()
        with open(bulk, "rb") as f:
            shutil.copyfileobj(f, sys.stdout.buffer, 4 << 20)
    return 0


def main():
    w.run(sys.argv, handle)
