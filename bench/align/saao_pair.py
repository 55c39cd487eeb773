#!/usr/bin/env python3
"""A real sparse field and a shifted copy of it with fresh noise, for the alignment check.

Usage: saao_pair.py FRAME.fits OUT_DIR DX DY
Writes OUT_DIR/reference.fits (the frame as it is, its own noise) and OUT_DIR/shifted.fits:
the frame smoothed of its noise (a 3 x 3 median), moved by (DX, DY) px by a phase ramp in the
Fourier domain (exact for a sub-pixel shift of a smooth image; the frame is mirrored out at
its edges first so that nothing wraps round), and given the frame's noise level again, so the
copy's noise is not the reference's. OpenCV's bicubic warpAffine is not used: its table of 32
phases moves a star by (3.429, -2.647) px when asked for (3.4, -2.7), more than the 0.05 px
checked. Measuring only: python3-astropy, numpy.
"""
import sys

import numpy as np
from astropy.io import fits
from numpy.lib.stride_tricks import sliding_window_view


def median3(image):
    padded = np.pad(image, 1, mode="edge")
    return np.median(sliding_window_view(padded, (3, 3)), axis=(-1, -2))


def fourier_shift(image, dx, dy, pad=32):
    padded = np.pad(image, pad, mode="reflect")
    ky = np.fft.fftfreq(padded.shape[0])[:, None]
    kx = np.fft.fftfreq(padded.shape[1])[None, :]
    moved = np.fft.ifft2(np.fft.fft2(padded) * np.exp(-2j * np.pi * (kx * dx + ky * dy))).real
    return moved[pad:-pad, pad:-pad]


path, out, dx, dy = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
data = fits.getdata(path).astype(np.float64)
sky = np.median(data)
noise = 1.4826 * np.median(np.abs(data - sky))
moved = fourier_shift(median3(data), dx, dy)
rng = np.random.default_rng(25)
shifted = moved + rng.normal(0.0, noise, moved.shape)
fits.writeto(f"{out}/reference.fits", np.clip(np.round(data), 0, 65535).astype(np.uint16),
             overwrite=True)
fits.writeto(f"{out}/shifted.fits", np.clip(np.round(shifted), 0, 65535).astype(np.uint16),
             overwrite=True)
print(f"sky {sky:.1f}, noise {noise:.2f}")
