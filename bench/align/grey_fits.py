#!/usr/bin/python3
"""Copies frames written by make_aligned_series (16-bit RGB TIFF, pixels at byte 192) as
16-bit grey FITS (their green channel), the kind of frame a monochrome camera gives.
Measuring only: uses numpy and astropy.

Usage: grey_fits.py OUT_DIR WIDTH HEIGHT FRAME.tif...
"""
import os
import sys

import numpy as np
from astropy.io import fits

out, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(out, exist_ok=True)
for name in sys.argv[4:]:
    rgb = np.fromfile(name, dtype="<u2", offset=192, count=width * height * 3)
    grey = rgb.reshape(height, width, 3)[:, :, 1]
    # FITS keeps the bottom row first.
    target = os.path.join(out, os.path.splitext(os.path.basename(name))[0] + ".fits")
    fits.PrimaryHDU(np.flipud(grey).astype(np.uint16)).writeto(target, overwrite=True)
