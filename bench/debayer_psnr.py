#!/usr/bin/python3
"""Colour PSNR of framestack's debayering against OpenCV's on the same mosaics.

Known RGB pictures (scikit-image's samples when installed, and a synthetic picture of smooth
shading, hard colour edges and soft stars) are mosaiced in each Bayer pattern, debayered by
bench program debayer_image (bilinear, vng, rcd) and by OpenCV (bilinear, VNG, edge-aware),
and compared with the truth: PSNR over R, G and B, peak 65535, without a 4-pixel border.
OpenCV is for measuring only.

Usage: bench/debayer_psnr.py [BUILD_DIR]   (default: build)
"""
import os
import subprocess
import sys
import tempfile

import cv2
import numpy as np

PATTERNS = ["RGGB", "BGGR", "GRBG", "GBRG"]
OURS = ["bilinear", "vng", "rcd"]
BORDER = 4


def synthetic(w=640, h=480):
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)
    fx, fy = x / w, y / h
    r = 8000 + 20000 * fx
    g = 12000 + 15000 * fy
    b = 20000 - 10000 * fx * fy
    disc = (x - w / 3) ** 2 + (y - h / 2) ** 2 < (w / 6) ** 2
    r[disc], g[disc], b[disc] = 50000, 25000, 4000
    bar = (x > 2 * w / 3) & (x < 2 * w / 3 + 12)
    r[bar], g[bar], b[bar] = 3000, 9000, 45000
    rng = np.random.default_rng(3)
    for sx, sy in rng.uniform([0, 0], [w, h], size=(60, 2)):
        star = 30000 * np.exp(-((x - sx) ** 2 + (y - sy) ** 2) / (2 * 1.6 ** 2))
        r, g, b = r + star, g + star, b + star
    return np.clip(np.dstack([r, g, b]), 0, 60000).round().astype(np.uint16)


def pictures():
    yield "synthetic", synthetic()
    try:
        from skimage import data
    except ImportError:
        return
    for name in ["astronaut", "coffee", "hubble_deep_field"]:
        rgb = getattr(data, name)()
        h, w = rgb.shape[0] // 2 * 2, rgb.shape[1] // 2 * 2
        yield name, rgb[:h, :w, :3].astype(np.uint16) * 257


def mosaic(rgb, pattern):
    channel = {"R": 0, "G": 1, "B": 2}
    cfa = np.empty(rgb.shape[:2], np.uint16)
    for dy in range(2):
        for dx in range(2):
            cfa[dy::2, dx::2] = rgb[dy::2, dx::2, channel[pattern[2 * dy + dx]]]
    return cfa


def psnr(a, truth, dy=0, dx=0):
    h, w = truth.shape[:2]
    a = a[BORDER + dy:h - BORDER + dy, BORDER + dx:w - BORDER + dx].astype(np.float64)
    t = truth[BORDER:-BORDER, BORDER:-BORDER].astype(np.float64)
    mse = np.mean((a - t) ** 2)
    return 10 * np.log10(65535.0 ** 2 / mse)


# OpenCV's VNG (4.6) returns its picture two rows off; it is compared where it fits best.
def psnr_shifted(a, truth):
    return max(psnr(a, truth, dy, dx) for dy in range(-2, 3) for dx in range(-2, 3))


# OpenCV names its Bayer conversions after another corner of the cell: find, once, the code
# that gives a flat colour back for each pattern.
def opencv_codes():
    flat = np.zeros((8, 8, 3), np.uint16)
    flat[..., 0], flat[..., 1], flat[..., 2] = 40000, 20000, 5000
    codes = {}
    for pattern in PATTERNS:
        cfa = mosaic(flat, pattern)
        for two in ["BG", "GB", "RG", "GR"]:
            out = cv2.cvtColor(cfa, getattr(cv2, f"COLOR_Bayer{two}2RGB"))
            if np.array_equal(out[3:5, 3:5], flat[3:5, 3:5]):
                codes[pattern] = two
    return codes


def opencv(cfa, two, kind):
    if kind == "bilinear":
        return cv2.cvtColor(cfa, getattr(cv2, f"COLOR_Bayer{two}2RGB"))
    if kind == "EA":
        return cv2.cvtColor(cfa, getattr(cv2, f"COLOR_Bayer{two}2RGB_EA"))
    # OpenCV's VNG takes 8-bit mosaics only; the pictures' samples are 8-bit ones x 257 (the
    # synthetic one loses its low byte, which shows as a little lower PSNR).
    eight = (cfa.astype(np.uint32) * 255 + 32767) // 65535
    return cv2.cvtColor(eight.astype(np.uint8), getattr(cv2, f"COLOR_Bayer{two}2RGB_VNG")).astype(np.uint16) * 257


def ours(build, cfa, pattern, method, tmp):
    h, w = cfa.shape
    src, dst = os.path.join(tmp, "in.raw"), os.path.join(tmp, "out.raw")
    cfa.astype("=u2").tofile(src)
    subprocess.run([os.path.join(build, "bench", "debayer_image"), method, pattern, str(w), str(h), src, dst],
                   check=True)
    return np.fromfile(dst, "=u2").reshape(h, w, 3)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    codes = opencv_codes()
    columns = [f"ours {m}" for m in OURS] + [f"OpenCV {k}" for k in ["bilinear", "VNG", "EA"]]
    print(f"{'picture':<18} {'pattern':<7} " + " ".join(f"{c:>15}" for c in columns))
    with tempfile.TemporaryDirectory() as tmp:
        for name, truth in pictures():
            for pattern in PATTERNS:
                cfa = mosaic(truth, pattern)
                row = [psnr(ours(build, cfa, pattern, m, tmp), truth) for m in OURS]
                row += [psnr(opencv(cfa, codes[pattern], "bilinear"), truth),
                        psnr_shifted(opencv(cfa, codes[pattern], "VNG"), truth),
                        psnr(opencv(cfa, codes[pattern], "EA"), truth)]
                print(f"{name:<18} {pattern:<7} " + " ".join(f"{v:>12.2f} dB" for v in row), flush=True)


if __name__ == "__main__":
    main()
