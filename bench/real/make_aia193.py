#!/usr/bin/env python3
"""Turns the 4096 x 4096 AIA 193 JPEG 2000 image that sunpy's test data ships into a 16-bit
FITS frame (bottom row first, the header cards taken from the XML box of the file), since
framestack reads no JPEG 2000. Usage: make_aia193.py OUT.fits"""
import re
import sys

import numpy as np
from astropy.io import fits
from PIL import Image

SOURCE = ("/usr/lib/python3/dist-packages/sunpy/data/test/"
          "2013_06_24__17_31_30_84__SDO_AIA_AIA_193.jp2")
# Cards that describe the original array, not this one.
STRUCTURAL = {"SIMPLE", "BITPIX", "NAXIS", "NAXIS1", "NAXIS2", "EXTEND", "BZERO", "BSCALE",
              "BLANK", "DATAMIN", "DATAMAX", "DATAMEDN", "DATAMEAN", "DATARMS", "DATASKEW",
              "DATAKURT", "CHECKSUM", "DATASUM"}


def main():
    out = sys.argv[1]
    raw = open(SOURCE, "rb").read()
    xml = raw[raw.find(b"<fits>"):raw.find(b"</fits>")].decode("latin1")
    header = fits.Header()
    for key, value in re.findall(r"<([A-Za-z0-9_\-]+)>([^<]*)</\1>", xml):
        key = key.upper()
        if key in STRUCTURAL or len(key) > 8 or key in header:
            continue
        text = value.strip()
        if key in ("COMMENT", "HISTORY") or not all(32 <= ord(ch) < 127 for ch in text):
            continue
        try:
            header[key] = int(text) if re.fullmatch(r"[+-]?\d+", text) else float(text)
        except ValueError:
            header[key] = text
    # JPEG 2000 holds the top row first; FITS the bottom row.
    data = np.array(Image.open(SOURCE))[::-1].astype(np.int16)
    fits.PrimaryHDU(data, header).writeto(out, overwrite=True, output_verify="silentfix")


if __name__ == "__main__":
    main()
