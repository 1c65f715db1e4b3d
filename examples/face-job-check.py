"""Checks zrvk-face's output on the kit's clip against the clip's truth.

usage: face-job-check.py TRUTH.csv DEMO.txt

TRUTH.csv: frame, visible, box x, y, width, height, roll, mouth open, five
key points (zrvk-face-kit clip). DEMO.txt: zrvk-face's frame lines.
Detection runs beside tracking on the engine's worker, so two runs of the
same clip may differ by when a detection lands; each run is checked on its
own. Prints one line per check; exit status 1 when a check fails.

The limits: found within 3 frames of the start and 12 of a return (one
detection cycle), one id per visible stretch and a larger one after it, no
face 5 frames after it left, box IoU >= 0.5 on 95 % of the tracked frames,
roll correlated at 0.8 or more, and 80 % of the mouth-open flags on or
just after opening frames, in half the opening windows at least.
"""
import math
import re
import sys

FRAME = re.compile(r"frame (\d+) faces (\d+)")
FACE = re.compile(r"id (-?\d+) box (-?\d+) (-?\d+) (-?\d+) (-?\d+) kp ((?:\S+,\S+ ?){5}) pose (\S+) (\S+) (\S+) flags (\d) (\d) (\d) (\d) (\d)")


def read_truth(path):
    truth = {}
    for line in open(path):
        v = line.strip().split(",")
        if len(v) < 2:
            continue
        f = int(v[0])
        if v[1] == "1":
            x, y, w, h = (int(a) for a in v[2:6])
            truth[f] = {"box": (x, y, x + w, y + h), "roll": float(v[6]), "mouth": float(v[7])}
        else:
            truth[f] = None
    return truth


def read_demo(path):
    frames = {}
    for line in open(path):
        # The blend-shape reader's load message has no line end of its own.
        head, *faces = line.strip().split(" | ")
        m = FRAME.search(head)
        if not m:
            continue
        n = int(m.group(1))
        out = []
        for text in faces:
            m = FACE.search(text)
            if not m:
                raise SystemExit("unreadable face in %s: %s" % (path, text))
            g = m.groups()
            out.append({"id": int(g[0]), "box": tuple(int(a) for a in g[1:5]),
                        "roll": float(g[8]), "flags": [int(a) for a in g[9:14]]})
        frames[n] = out
    return frames


def iou(a, b):
    ix = max(0, min(a[2], b[2]) - max(a[0], b[0]))
    iy = max(0, min(a[3], b[3]) - max(a[1], b[1]))
    inter = ix * iy
    union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / union if union > 0 else 0.0


def corr(xs, ys):
    n = len(xs)
    if n < 3:
        return 0.0
    mx, my = sum(xs) / n, sum(ys) / n
    sxy = sum((x - mx) * (y - my) for x, y in zip(xs, ys))
    sx = math.sqrt(sum((x - mx) ** 2 for x in xs))
    sy = math.sqrt(sum((y - my) ** 2 for y in ys))
    return sxy / (sx * sy) if sx > 0 and sy > 0 else 0.0


def main():
    truth = read_truth(sys.argv[1])
    demo = read_demo(sys.argv[2])
    failures = []

    def check(ok, text):
        print(("ok   " if ok else "FAIL ") + text)
        if not ok:
            failures.append(text)

    check(len(demo) == len(truth), "%d frames analysed, %d in the clip" % (len(demo), len(truth)))
    check(all(len(f) <= 1 for f in demo.values()), "never more than one face reported for the one face")

    # Visible stretches of the clip.
    stretches, start = [], None
    for f in sorted(truth):
        if truth[f] is not None and start is None:
            start = f
        if truth[f] is None and start is not None:
            stretches.append((start, f - 1))
            start = None
    if start is not None:
        stretches.append((start, max(truth)))

    previous_ids = []
    for a, b in stretches:
        found = next((f for f in range(a, b + 1) if demo.get(f)), None)
        limit = 3 if a == 0 else 12
        check(found is not None and found - a <= limit,
              "frames %d-%d: found %s frame(s) after it appears (at most %d)" %
              (a, b, "never" if found is None else found - a, limit))
        if found is None:
            continue
        ids = sorted({face["id"] for f in range(found, b + 1) for face in demo.get(f, [])})
        check(len(ids) == 1, "frames %d-%d: one id while visible (%s)" % (a, b, ids))
        if previous_ids:
            check(ids and min(ids) > max(previous_ids), "frames %d-%d: a new, larger id on its return" % (a, b))
        previous_ids = ids
        good = sum(1 for f in range(found, b + 1) if demo.get(f) and iou(demo[f][0]["box"], truth[f]["box"]) >= 0.5)
        n = b - found + 1
        check(good >= 0.95 * n, "frames %d-%d: box IoU >= 0.5 on %d of %d frames" % (found, b, good, n))

    absent = [f for f in truth if truth[f] is None]
    late = [f for f in absent if demo.get(f) and truth.get(f - 5, 1) is None]
    check(not late, "no face while it is away (5 frames to let go; %d frames reported)" % len(late))

    tracked = [f for f in sorted(demo) if demo[f] and truth.get(f)]
    r = corr([truth[f]["roll"] for f in tracked], [demo[f][0]["roll"] for f in tracked])
    check(abs(r) >= 0.8, "the reported roll follows the rendered one (correlation %.2f)" % r)

    opened = [f for f in tracked if demo[f][0]["flags"][0]]
    # The check looks at the last frames, so a flag may come a few frames late.
    inside, seen = [], set()
    for f in opened:
        hits = [g for g in range(f - 6, f + 1) if truth.get(g) and truth[g]["mouth"] > 0.5]
        if hits:
            inside.append(f)
            seen.add(hits[-1] // 20)
    windows = sorted({f // 20 for f in tracked if truth[f]["mouth"] > 0.5})
    check(opened and len(inside) >= 0.8 * len(opened),
          "mouth open reported on %d frames, %d of them on or just after opening frames" % (len(opened), len(inside)))
    check(len(seen) >= 0.5 * len(windows), "mouth open seen in %d of %d opening windows" % (len(seen), len(windows)))

    print("%d check(s) failed" % len(failures) if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
