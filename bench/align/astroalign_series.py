#!/usr/bin/python3
"""Aligns a series with astroalign (for measuring only): find_transform plus apply_transform
of every frame onto the first, as the align command does.

   astroalign_series.py OUTPUT.json FRAME...

Writes the matrices in the align command's convention (reference position -> frame
position) and prints the time the alignment took."""
import json
import sys
import time

import astroalign
import numpy as np
import tifffile


def grey(path):
    image = tifffile.imread(path).astype(np.float32)
    return image.mean(axis=2) if image.ndim == 3 else image


def main():
    output, frames = sys.argv[1], sys.argv[2:]
    images = [grey(f) for f in frames]  # reading is not timed
    start = time.perf_counter()
    reference = images[0]
    results = [{"frame": frames[0], "aligned": True, "matrix": [[1, 0, 0], [0, 1, 0]]}]
    for name, image in zip(frames[1:], images[1:]):
        try:
            transform, _ = astroalign.find_transform(image, reference)
            astroalign.apply_transform(transform, image, reference)
            # transform maps frame positions to reference positions.
            inverse = np.linalg.inv(transform.params)
            results.append({"frame": name, "aligned": True, "matrix": inverse[:2].tolist()})
        except Exception as error:  # astroalign gives up with an exception
            results.append({"frame": name, "aligned": False, "matrix": None,
                            "reason": str(error)})
    elapsed = time.perf_counter() - start
    json.dump(results, open(output, "w"), indent=1)
    print(f"astroalign: {elapsed:.2f} s")


if __name__ == "__main__":
    main()
