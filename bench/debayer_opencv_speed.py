#!/usr/bin/python3
"""OpenCV's demosaicing speed on the mosaic debayer_bench times: megapixels a second of its
bilinear, VNG and edge-aware conversions on one thread and on all, best of ROUNDS, printed in
debayer_bench's form. OpenCV is for measuring only; its VNG takes 8-bit mosaics only.

Usage: bench/debayer_opencv_speed.py [WIDTH HEIGHT [ROUNDS]]
"""
import sys
import time

import cv2
import numpy as np


def main():
    w = int(sys.argv[1]) if len(sys.argv) > 2 else 6000
    h = int(sys.argv[2]) if len(sys.argv) > 2 else 4000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    rng = np.random.default_rng(7)
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    mosaic = np.clip(2000 + x * 0.5 + y * 0.3 + rng.normal(0, 40, (h, w)), 0, 65535).astype(np.uint16)
    eight = (mosaic >> 8).astype(np.uint8)
    # The RGGB mosaic under OpenCV's name for that cell (it names another corner of it).
    kinds = [("bilinear", mosaic, cv2.COLOR_BayerBG2RGB),
             ("VNG", eight, cv2.COLOR_BayerBG2RGB_VNG),
             ("EA", mosaic, cv2.COLOR_BayerBG2RGB_EA)]
    processors = cv2.getNumberOfCPUs()
    for name, cfa, code in kinds:
        for threads in (1, processors):
            cv2.setNumThreads(threads)
            best = 1e30
            for _ in range(rounds):
                start = time.perf_counter()
                cv2.cvtColor(cfa, code)
                best = min(best, time.perf_counter() - start)
            print(f"OpenCV {name:<8} {threads:2d} thread(s): {w * h / best / 1e6:7.1f} Mpx/s "
                  f"(best of {rounds}, {w} x {h})", flush=True)


if __name__ == "__main__":
    main()
