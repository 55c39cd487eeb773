#!/usr/bin/python3
"""Transform error of a transforms JSON against the truth the generator wrote.

   accuracy.py TRUTH.json RESULT.json WIDTH HEIGHT [LABEL]

Both files hold one object per frame in list order with a "matrix" [[a, b, tx], [c, d, ty]]
mapping a reference position to the frame position; RESULT entries may carry
"aligned": false. The error of a frame is the RMS distance between the two matrices' images
of a 20 x 20 grid of positions across the reference frame."""
import json
import sys

import numpy as np


def grid_error(truth, found, width, height):
    xs, ys = np.meshgrid(np.linspace(0, width - 1, 20), np.linspace(0, height - 1, 20))
    points = np.stack([xs.ravel(), ys.ravel(), np.ones(xs.size)])
    d = np.array(truth) @ points - np.array(found) @ points
    return float(np.sqrt((d ** 2).sum(0).mean()))


def main():
    truth = json.load(open(sys.argv[1]))
    result = json.load(open(sys.argv[2]))
    width, height = int(sys.argv[3]), int(sys.argv[4])
    label = sys.argv[5] if len(sys.argv) > 5 else "result"
    errors = []
    failed = []
    for t, r in zip(truth, result):
        if not r.get("aligned", True) or r.get("matrix") is None:
            failed.append(t["frame"])
            continue
        e = grid_error(t["matrix"], r["matrix"], width, height)
        errors.append(e)
        print(f"  {label:12s} {t['frame']}: error {e:.4f} px")
    worst = max(errors) if errors else float("nan")
    rms = float(np.sqrt(np.mean(np.square(errors)))) if errors else float("nan")
    print(f"{label}: {len(errors)} aligned, {len(failed)} failed {failed}, "
          f"error RMS {rms:.4f} px, worst {worst:.4f} px")


if __name__ == "__main__":
    main()
