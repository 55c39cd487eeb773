#!/usr/bin/env python3
"""A real sparse field and a shifted copy of it with fresh noise, for the alignment check.

Usage: saao_pair.py FRAME.fits OUT_DIR DX DY
Writes OUT_DIR/reference.fits (the frame as it is, its own noise) and OUT_DIR/shifted.fits:
the frame smoothed of its noise (a 3 x 3 median), moved by (DX, DY) px with bicubic weights,
and given Poisson noise of the frame's own gain-free level plus its read noise again, so
the copy's noise is not the reference's. Measuring only: python3-astropy, python3-opencv, numpy.
"""
import sys

import numpy as np
from astropy.io import fits
import cv2

path, out, dx, dy = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
data = fits.getdata(path).astype(np.float64)
sky = np.median(data)
noise = 1.4826 * np.median(np.abs(data - sky))
clean = cv2.medianBlur(data.astype(np.float32), 3).astype(np.float64)
moved = cv2.warpAffine(clean, np.array([[1.0, 0.0, dx], [0.0, 1.0, dy]]),
                       (clean.shape[1], clean.shape[0]), flags=cv2.INTER_CUBIC,
                       borderMode=cv2.BORDER_REPLICATE)
rng = np.random.default_rng(25)
shifted = moved + rng.normal(0.0, noise, moved.shape)
fits.writeto(f"{out}/reference.fits", np.clip(np.round(data), 0, 65535).astype(np.uint16),
             overwrite=True)
fits.writeto(f"{out}/shifted.fits", np.clip(np.round(shifted), 0, 65535).astype(np.uint16),
             overwrite=True)
print(f"sky {sky:.1f}, noise {noise:.2f}")
