#!/usr/bin/env python3
"""Golden outputs of framestack-cli: whole runs on small deterministic series, recorded as
text (command, exit status, stdout, stderr, a SHA-256 of every file the run left) and
compared with the committed manifest.txt beside this script.

It only calls executables (the CLI and the series tools), so moving code around under src/
cannot break it; any change of an output byte shows as a diff of the manifest.

  golden.py --cli PATH --make-series PATH --make-aligned-series PATH --make-disk-series PATH
            [--update] [--manifest FILE] [--jobs N] [--keep DIR]

Python 3 standard library only.
"""
import argparse
import concurrent.futures
import difflib
import gzip
import hashlib
import os
import re
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
IMAGE_FIXTURES = os.path.join(REPO, "tests", "image", "fixtures")
RELIABILITY_FIXTURES = os.path.join(REPO, "tests", "reliability", "fixtures")

# The program name the runs see as argv[0], so usage texts do not carry the build path.
CLI_NAME = "framestack-cli"

# ---------------------------------------------------------------------------------------------
# Frames made here. The content is integer and rational arithmetic on a fixed 64-bit LCG, so
# every machine and Python version writes the same bytes.

M64 = (1 << 64) - 1


class Lcg:
    def __init__(self, seed):
        self.state = (seed * 0x9E3779B97F4A7C15 + 0x2545F4914F6CDD1D) & M64

    def next(self):
        self.state = (self.state * 6364136223846793005 + 1442695040888963407) & M64
        return self.state >> 33  # 31 bits

    def below(self, n):
        return self.next() % n


def star_field(width, height, count, seed):
    """count grey frames of one field (16-bit values, rows top first): a sky gradient, stars,
    noise, a hot pixel, and a satellite trail across the middle frame, the outlier that the
    clipping methods remove."""
    rng = Lcg(seed)
    stars = [(rng.below(width * 16) / 16, rng.below(height * 16) / 16,
              1500 + rng.below(30000), 1.0 + rng.below(8) / 4) for _ in range(max(6, width * height // 400))]
    hot = (rng.below(width), rng.below(height))
    base = []
    for y in range(height):
        row = []
        for x in range(width):
            v = 3300 + 900 * x // width + 500 * y // height
            for sx, sy, peak, s in stars:
                dx, dy = x + 0.5 - sx, y + 0.5 - sy
                d2 = dx * dx + dy * dy
                if d2 < 36 * s * s:
                    s2 = s * s
                    v += peak * s2 * s2 / ((s2 + d2) * (s2 + d2))
            row.append(v)
        base.append(row)
    frames = []
    for f in range(count):
        frame = []
        for y in range(height):
            row = []
            for x in range(width):
                noise = rng.below(241) + rng.below(241) - 240
                v = base[y][x] + noise
                if f == count // 2 and abs(y - height * x // width) <= 1:
                    v += 12000
                if (x, y) == hot:
                    v = 65535
                row.append(min(65535, max(0, int(round(v)))))
            frame.append(row)
        frames.append(frame)
    return frames


def colour(frame):
    """The grey frame as RGB: a slightly reddish sky."""
    return [[(min(65535, v * 105 // 100), v, v * 92 // 100) for v in row] for row in frame]


# FITS: 80-character cards in 2880-byte blocks, big-endian data, bottom row first.
def fits_card(key, value=None, comment=""):
    if value is None:
        text = key.ljust(8)
    else:
        if isinstance(value, str):
            v = "'" + value.ljust(8) + "'"
            v = v.ljust(20)
        elif isinstance(value, bool):
            v = ("T" if value else "F").rjust(20)
        else:
            v = str(value).rjust(20)
        text = key.ljust(8) + "= " + v
        if comment:
            text += " / " + comment
    return text.ljust(80)[:80]


def fits_bytes(planes, bitpix, cards=()):
    """planes: one or three lists of rows (top first) of numbers."""
    height, width = len(planes[0]), len(planes[0][0])
    header = [fits_card("SIMPLE", True), fits_card("BITPIX", bitpix),
              fits_card("NAXIS", 3 if len(planes) == 3 else 2), fits_card("NAXIS1", width),
              fits_card("NAXIS2", height)]
    if len(planes) == 3:
        header.append(fits_card("NAXIS3", 3))
    header += [fits_card(*c) for c in cards]
    header.append(fits_card("END"))
    text = "".join(header)
    text += " " * (-len(text) % 2880)
    code = {8: "B", 16: "h", 32: "i", -32: "f", -64: "d"}[bitpix]
    data = bytearray()
    for plane in planes:
        for row in reversed(plane):
            data += struct.pack(">%d%s" % (width, code), *row)
    data += b"\0" * (-len(data) % 2880)
    return text.encode("ascii") + bytes(data)


def bif_bytes(name, rgb, datatype, byteorder, data_file):
    """A BIF header (and its data, inline or as the data file's bytes)."""
    height, width, channels = len(rgb), len(rgb[0]), len(rgb[0][0])
    code = {"WORD": "H", "SMALLINT": "h", "BYTE": "B", "SINGLE": "f"}[datatype]
    order = ">" if byteorder == "MAC" else "<"
    samples = [s for row in rgb for px in row for s in px]
    data = struct.pack(order + "%d%s" % (len(samples), code), *samples)
    lines = ["BIF golden frame " + name, "WIDTH %d" % width, "HEIGHT %d  // rows" % height,
             "CHANNELS %d" % channels, "DATATYPE " + datatype.lower(), "BYTEORDER " + byteorder]
    if data_file:
        lines.insert(1, "FILENAME " + data_file)
    header = ("\n".join(lines) + "\nENDBIF\n").encode("ascii")
    return (header, data) if data_file else (header + data, None)


def float_tiff_bytes(rgb):
    """An uncompressed little-endian RGB TIFF of 32-bit float samples (libtiff reads it)."""
    height, width = len(rgb), len(rgb[0])
    pixels = struct.pack("<%df" % (width * height * 3), *[s for row in rgb for px in row for s in px])
    entries = [(256, 3, 1, width), (257, 3, 1, height), (258, 3, 3, None), (259, 3, 1, 1),
               (262, 3, 1, 2), (273, 4, 1, None), (277, 3, 1, 3), (278, 3, 1, height),
               (279, 4, 1, len(pixels)), (284, 3, 1, 1), (339, 3, 3, None)]
    ifd_at = 8
    ifd_size = 2 + 12 * len(entries) + 4
    bps_at = ifd_at + ifd_size
    fmt_at = bps_at + 6
    data_at = fmt_at + 6
    out = bytearray(b"II*\0" + struct.pack("<I", ifd_at))
    out += struct.pack("<H", len(entries))
    for tag, kind, n, value in entries:
        if tag == 258:
            value = bps_at
        elif tag == 339:
            value = fmt_at
        elif tag == 273:
            value = data_at
        if kind == 3 and n == 1:
            out += struct.pack("<HHIHH", tag, kind, n, value, 0)
        else:
            out += struct.pack("<HHII", tag, kind, n, value)
    out += struct.pack("<I", 0)
    out += struct.pack("<3H", 32, 32, 32) + struct.pack("<3H", 3, 3, 3)
    return bytes(out + pixels)


def bmp_bytes(rgb8):
    """A 24-bit bottom-up BMP (BITMAPINFOHEADER)."""
    height, width = len(rgb8), len(rgb8[0])
    stride = (width * 3 + 3) & ~3
    data = bytearray()
    for row in reversed(rgb8):
        line = bytearray()
        for r, g, b in row:
            line += bytes((b, g, r))
        data += line + b"\0" * (stride - len(line))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    return header + info + bytes(data)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make_python_series(inputs):
    """Series in the formats that no tool of the repository writes."""
    grey = star_field(64, 48, 8, 11)
    for i, frame in enumerate(grey, 1):
        # SDO: small signed counts, the loader adds the instrument's offset of 100.
        write(f"{inputs}/sdo/aia_{i:02d}.fits",
              fits_bytes([[[v // 8 - 300 for v in row] for row in frame]], 16,
                         [("TELESCOP", "SDO/AIA"), ("INSTRUME", "AIA_3"), ("WAVELNTH", 171)]))
        # PROBA2: the loader takes BZERO 32768 whatever the header says.
        write(f"{inputs}/proba2/swap_{i:02d}.fits",
              fits_bytes([[[v - 32768 for v in row] for row in frame]], 16,
                         [("BZERO", 0.0), ("TELESCOP", "PROBA2"), ("INSTRUME", "SWAP")]))
        # Plain 16-bit RGB planes with BZERO 32768.
        rgb = colour(frame)
        write(f"{inputs}/fits_rgb/rgb_{i:02d}.fits",
              fits_bytes([[[px[c] - 32768 for px in row] for row in rgb] for c in range(3)], 16,
                         [("BZERO", 32768), ("BSCALE", 1)]))
        # BITPIX -32 in counts, BITPIX -64 in the unit range.
        write(f"{inputs}/f32/f32_{i:02d}.fits",
              fits_bytes([[[v + 0.25 for v in row] for row in frame]], -32))
        write(f"{inputs}/f64/f64_{i:02d}.fits",
              fits_bytes([[[v / 65535 for v in row] for row in frame]], -64))
        # gzip-compressed FITS; mtime 0 keeps the bytes fixed.
        with open(os.path.join(_mkdir(f"{inputs}/gz"), f"gz_{i:02d}.fits.gz"), "wb") as raw:
            with gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0, compresslevel=6) as z:
                z.write(fits_bytes([[[v - 32768 for v in row] for row in frame]], 16,
                                   [("BZERO", 32768)]))
        # BIF: 16-bit RGB with a separate data file (PC), grey big-endian inline (MAC).
        header, data = bif_bytes(f"pc {i}", rgb, "WORD", "PC", f"pc_{i:02d}.raw")
        write(f"{inputs}/bif_pc/pc_{i:02d}.bif", header)
        write(f"{inputs}/bif_pc/pc_{i:02d}.raw", data)
        header, _ = bif_bytes(f"mac {i}", [[(v,) for v in row] for row in frame], "WORD", "MAC", None)
        write(f"{inputs}/bif_mac/mac_{i:02d}.bif", header)
        # Float TIFF (unit range) and 24-bit BMP.
        write(f"{inputs}/tiff_float/float_{i:02d}.tif",
              float_tiff_bytes([[tuple(s / 65535 for s in px) for px in row] for row in rgb]))
        write(f"{inputs}/bmp/bmp_{i:02d}.bmp",
              bmp_bytes([[tuple(s >> 8 for s in px) for px in row] for row in rgb]))
    # BIF sample types side by side in one series.
    kinds = [("BYTE", lambda v: v >> 8), ("SMALLINT", lambda v: v - 32768),
             ("SINGLE", lambda v: float(v)), ("WORD", lambda v: v)]
    for i, (kind, convert) in enumerate(kinds, 1):
        frame = [[(convert(v),) for v in row] for row in grey[i]]
        header, _ = bif_bytes(kind, frame, kind, "PC", None)
        write(f"{inputs}/bif_mix/{kind.lower()}.bif", header)


def _mkdir(path):
    os.makedirs(path, exist_ok=True)
    return path


def copy_fixtures(inputs):
    """Committed fixtures as series: same-size frames of one family each."""
    groups = {
        "cfits": ("fits_library", ["rice_u16.fits", "rice_noise_u16.fits", "hcompress_i16.fits",
                                   "fpack_rice.fits.fz", "fpack_gzip2.fit.fz", "fpack_hcompress.fz",
                                   "gz_u16.fits.gz", "gzip2_f32.fits", "gzip1_i32_scaled.fits",
                                   "plio_i32.fits", "rice_i32.fits", "bscale16.fits", "blank16.fits",
                                   "rice_blank_i16.fits", "int64_scaled.fits", "double64_wide.fits",
                                   "ext_no_inherit.fits"]),
        "libtiff": ("tiff", ["lib_rgb16_lzw_im.tif", "lib_rgb16_lzw_predictor_im.tif",
                             "lib_rgb16_deflate.tif", "lib_rgb16_deflate_predictor.tif",
                             "lib_rgb16_zip_im.tif", "lib_rgb16_planar.tif", "lib_rgb16_tiled.tif",
                             "lib_rgba16.tif", "lib_float32_rgb_deflate.tif",
                             "lib_rgb8_planar_deflate.tif"]),
        "fixtures": ("", ["fits/sdo_aia171.fits", "fits/proba2_swap.fits", "fits/rgb16_planes.fits",
                          "fits/float32_unit.fits", "fits_library/cube5.fits",
                          "fits_library/table_only.fits", "fits_library/double64_unit.fits",
                          "fits_library/gz_double64.fits.gz", "tiff/text.tif", "tiff/bilevel.tif",
                          "tiff/rgb16_lzw.tif", "png/palette_trns.png", "png/grey16.png",
                          "bmp/rgb32_v5_bitfields.bmp", "bmp/mono1.bmp", "jpeg/grey.jpg",
                          "jpeg/cmyk.jpg"]),
    }
    for group, (folder, names) in groups.items():
        for name in names:
            target = os.path.join(_mkdir(f"{inputs}/{group}"), os.path.basename(name))
            shutil.copyfile(os.path.join(IMAGE_FIXTURES, folder, name), target)
    # JPEG: the one committed frame of a usable size, three times.
    for letter in "abc":
        shutil.copyfile(os.path.join(IMAGE_FIXTURES, "jpeg", "colour_large.jpg"),
                        os.path.join(_mkdir(f"{inputs}/jpeg"), f"colour_{letter}.jpg"))
    shutil.copyfile(os.path.join(RELIABILITY_FIXTURES, "bif_channels_overflow.bif"),
                    os.path.join(inputs, "fixtures", "bif_channels_overflow.bif"))


# The repository's tools: (folder, tool, arguments after the folder). Their frames are hashed
# into the manifest too, so a changed input shows apart from a changed reduction.
TOOL_SERIES = [
    ("tif", "make_series", ["10", "96", "72", "tif", "1"]),
    ("fit", "make_series", ["10", "96", "72", "fits", "2"]),
    ("disk_png", "make_disk_series", ["8", "64", "png", "3"]),
    ("disk_fits", "make_disk_series", ["8", "64", "fits", "4"]),
    ("stars", "make_aligned_series", ["8", "160", "120", "40", "5"]),
    ("stars_other", "make_aligned_series", ["4", "160", "120", "40", "9"]),
    ("sun", "make_aligned_series", ["8", "96", "6"]),
]


def make_inputs(root, tools, env):
    inputs = os.path.join(root, "in")
    os.makedirs(inputs)
    for folder, tool, args in TOOL_SERIES:
        argv = [tools[tool]]
        if tool == "make_aligned_series":
            argv.append("disk" if folder == "sun" else "stars")
        argv += [os.path.join(inputs, folder)] + args
        done = subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL)
        if done.returncode != 0:
            sys.exit("golden: %s failed: %s" % (" ".join(argv), done.stderr.decode(errors="replace")))
    make_python_series(inputs)
    copy_fixtures(inputs)
    return inputs


def frames(inputs, folder, pattern=r".", count=None):
    names = sorted(n for n in os.listdir(os.path.join(inputs, folder)) if re.search(pattern, n))
    return ["in/%s/%s" % (folder, n) for n in names[:count]]


# ---------------------------------------------------------------------------------------------
# The runs: (name, argv after the program name, options). Options: "setup" (a function of the
# run folder, called before the run), "stdout" ("full" runs with stdout on /dev/full).


def runs(inputs):
    F = lambda *a, **k: frames(inputs, *a, **k)
    tif = F("tif")
    table = []

    def add(name, argv, **options):
        table.append((name, argv, options))

    methods = ["average", "median", "sigma-clipping", "sigma-median-clipping"]
    # Every method on the 16-bit RGB TIFF series (the program's own reader), 10 frames.
    for m in methods:
        add(f"combine/{m}/tif", [m, "--preview", "preview.png"] + tif)
    # Odd count for the median; fewest frames for the mean.
    add("combine/median/tif-9-frames", ["median"] + tif[:9])
    add("combine/average/tif-2-frames", ["average", "-o", "out"] + tif[:2])
    # Tone options.
    add("tone/band-low-high", ["average", "--band", "2000:12000"] + tif)
    add("tone/band-auto", ["median", "--band", "auto"] + tif)
    add("tone/gamma", ["sigma-clipping", "--gamma", "1.0"] + tif)
    add("tone/band-and-gamma", ["sigma-median-clipping", "--band", "3100:4700", "--gamma", "3.5"] + tif)
    # Extra results.
    add("extras/average-linear", ["average", "--linear", "lin.fits", "--gamma", "1.8"] + tif)
    add("extras/sigma-clipping-linear-rejection",
        ["sigma-clipping", "--linear", "lin.fits", "--rejection-map", "rej.fits"] + tif)
    add("extras/sigma-median-clipping-rejection-auto",
        ["sigma-median-clipping", "--rejection-map", "rej.fits", "--band", "auto"] + tif)
    # Threads: the same bytes whatever their number (compare the hashes with the runs above).
    for m, jobs in [("median", "1"), ("median", "3"), ("sigma-clipping", "1"), ("sigma-clipping", "5")]:
        add(f"jobs/{m}-{jobs}", [m, "--jobs", jobs, "--preview", "preview.png"] + tif)
    # Input formats.
    add("formats/fits-grey16", ["average", "--linear", "lin.fits"] + F("fit"))
    add("formats/fits-grey16-sigma", ["sigma-clipping", "--band", "auto"] + F("fit"))
    add("formats/fits-solar-header", ["average", "--band", "auto", "--linear", "lin.fits"] + F("disk_fits"))
    add("formats/fits-solar-rejection",
        ["sigma-median-clipping", "--band", "auto", "--rejection-map", "rej.fits"] + F("disk_fits"))
    add("formats/fits-sdo-offset", ["average", "--band", "auto", "--linear", "lin.fits"] + F("sdo"))
    add("formats/fits-proba2", ["median", "--band", "auto"] + F("proba2"))
    add("formats/fits-rgb-planes", ["sigma-clipping"] + F("fits_rgb"))
    add("formats/fits-bitpix-32", ["average", "--band", "auto", "--linear", "lin.fits"] + F("f32"))
    add("formats/fits-bitpix-64", ["median", "--band", "auto"] + F("f64"))
    add("formats/fits-gz", ["sigma-median-clipping"] + F("gz"))
    add("formats/fits-compressed", ["median", "--band", "auto", "--linear", "lin.fits"] + F("cfits"))
    add("formats/fits-compressed-sigma",
        ["sigma-clipping", "--band", "auto", "--rejection-map", "rej.fits"] + F("cfits"))
    add("formats/bif-pc-separate-data", ["sigma-clipping"] + F("bif_pc", r"\.bif$"))
    add("formats/bif-mac-inline", ["median", "--linear", "lin.fits"] + F("bif_mac"))
    add("formats/bif-sample-types", ["average", "--band", "auto"] + F("bif_mix"))
    add("formats/tiff-libtiff-mix", ["median", "--band", "auto"] + F("libtiff"))
    add("formats/tiff-float", ["average", "--band", "auto"] + F("tiff_float"))
    add("formats/png", ["median", "--band", "auto", "--preview", "preview.png"] + F("disk_png"))
    add("formats/png-sigma", ["sigma-clipping", "--band", "auto"] + F("disk_png"))
    add("formats/bmp", ["sigma-median-clipping", "--band", "auto"] + F("bmp"))
    add("formats/jpeg", ["average", "--band", "auto"] + F("jpeg"))
    add("formats/mixed-tiff-fits", ["average", "--band", "auto"] + tif[:4] + F("fit")[:4])
    # Alignment.
    stars = F("stars", r"\.tif$")
    sun = F("sun", r"\.tif$")
    add("align/stars-tiff", ["align", "--transforms", "t.json"] + stars)
    add("align/stars-fits", ["align", "--format", "fits", "-o", "fits"] + stars)
    add("align/stars-affine-reference-bilinear",
        ["align", "--transform", "affine", "--reference", "2", "--interpolation", "bilinear",
         "--verbose", "--transforms", "t.json"] + stars)
    add("align/phase", ["align", "--align", "phase", "--interpolation", "nearest",
                        "--transforms", "t.json"] + sun)
    # A frame of another field: left out with its reason, or the run refused with --strict.
    other = ["in/stars_other/frame_004.tif"]
    add("align/stars-unalignable-frame", ["align", "--verbose", "--transforms", "t.json"] + stars[:3] + other)
    add("align/stars-strict-refused", ["align", "--strict"] + stars[:3] + other)
    add("align/combine-unalignable-too-few", ["median", "--align", "stars"] + stars[:1] + other)
    add("refused/align-two-frames-one-name", ["align"] + stars[:2] + ["in/stars_other/frame_001.tif"])
    add("align/combine-average-stars", ["average", "--align", "stars", "--band", "auto"] + stars)
    add("align/combine-sigma-stars-extras",
        ["sigma-clipping", "--align", "stars", "--band", "auto", "--rejection-map", "rej.fits",
         "--linear", "lin.fits", "--transforms", "t.json"] + stars)
    add("align/combine-median-phase", ["median", "--align", "phase", "--band", "auto",
                                       "--linear", "lin.fits"] + sun)
    # Normalise.
    add("normalise/tif", ["normalise"] + tif[:4])
    add("normalise/png-names", ["normalise", "-o", "flat"] + F("disk_png")[:3])
    # Info.
    info_files = F("fixtures") + [tif[0], F("fit")[0], F("disk_fits")[0], F("bif_pc", r"\.bif$")[0],
                                  F("bif_mac")[0], F("tiff_float")[0], F("bmp")[0], F("jpeg")[0],
                                  F("disk_png")[0], F("gz")[0], F("f64")[0]] + F("cfits")
    add("info/text", ["info"] + info_files)
    add("info/json", ["info", "--json"] + info_files)
    add("info/missing-file", ["info", "no-such-frame.fits"])
    add("info/stdout-unwritable", ["info", tif[0]], stdout="full")
    # Refusals.
    add("refused/too-few-frames-clipping", ["sigma-clipping"] + tif[:7])
    add("refused/too-few-frames-average", ["average"] + tif[:1])
    add("refused/size-mismatch", ["average", tif[0], F("disk_png")[0], tif[1]])
    add("refused/missing-frame", ["median", tif[0], "in/tif/frame_999.tif", tif[1]])
    add("refused/output-folder-is-a-file", ["average", "-o", "blocker/results"] + tif[:3],
        setup=lambda d: write(os.path.join(d, "blocker"), b"a file, not a folder\n"))
    add("refused/preview-folder-missing", ["average", "--preview", "nowhere/p.png"] + tif[:3])
    add("refused/normalise-over-inputs", ["normalise", "-o", "own"] + ["own/f%d.tif" % i for i in (1, 2, 3)],
        setup=lambda d: [shutil.copyfile(os.path.join(inputs, "tif", "frame_00%d.tif" % i),
                                         os.path.join(_mkdir(os.path.join(d, "own")), "f%d.tif" % i))
                         for i in (1, 2, 3)])
    add("refused/linear-is-the-result", ["average", "--linear", "results/AverageResult.tif"] + tif[:3])
    # Usage errors.
    add("usage/no-subcommand", [])
    add("usage/unknown-subcommand", ["stack"] + tif[:2])
    add("usage/help", ["average", "--help"])
    add("usage/no-frames", ["median"])
    add("usage/jobs-zero", ["average", "--jobs", "0"] + tif[:2])
    add("usage/band-too-narrow", ["average", "--band", "5:6"] + tif[:2])
    add("usage/band-reversed", ["average", "--band", "9000:3000"] + tif[:2])
    add("usage/gamma-zero", ["average", "--gamma", "0"] + tif[:2])
    add("usage/rejection-map-average", ["average", "--rejection-map", "rej.fits"] + tif[:2])
    add("usage/align-format-png", ["align", "--format", "png"] + stars[:2])
    add("usage/unknown-option", ["median", "--fast"] + tif[:2])
    return table


# ---------------------------------------------------------------------------------------------
# Recording.

# Cards whose value is the time of writing (CFITSIO's fits_write_date) or depends on it.
TIME_CARDS = {b"DATE    ", b"CHECKSUM"}


def masked_fits(data):
    """The file with every time card of its primary header replaced, and the keywords masked."""
    if not data.startswith(b"SIMPLE  ="):
        return data, []
    out = bytearray(data)
    masked = []
    for at in range(0, len(data) - 79, 80):
        key = data[at:at + 8]
        if key in TIME_CARDS:
            out[at:at + 80] = (key + b"= 'MASKED'").ljust(80)
            masked.append(key.decode().strip())
        if key == b"END     ":
            break
    return bytes(out), masked


def listing(run_dir):
    lines = []
    for folder, dirs, files in os.walk(run_dir):
        dirs[:] = sorted(d for d in dirs if not os.path.islink(os.path.join(folder, d)))
        rel_folder = os.path.relpath(folder, run_dir)
        if rel_folder != "." and not files and not dirs:
            lines.append("  dir  %s/ (empty)" % rel_folder)
        for name in sorted(files):
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, run_dir)
            if rel == "in":
                continue
            with open(path, "rb") as f:
                data = f.read()
            data, masked = masked_fits(data)
            note = " (%s masked)" % ", ".join(masked) if masked else ""
            lines.append("  file %s %d %s%s" % (rel, len(data), hashlib.sha256(data).hexdigest(), note))
    return lines


def clean_text(raw, root, pid):
    text = raw.decode("utf-8", errors="backslashreplace")
    for path in sorted({root, os.path.realpath(root)}, key=len, reverse=True):
        text = text.replace(path, "$SCRATCH")
    # Names of private files and folders carry the process id and a random part.
    text = re.sub(r"(\.part-|framestack-run-)%d-[A-Za-z0-9]+" % pid, r"\1$PID-XXXXXX", text)
    return text


def block_text(label, text):
    if text == "":
        return ["%s: (none)" % label]
    lines = ["%s:" % label]
    body = text[:-1] if text.endswith("\n") else text
    lines += ["  | " + line for line in body.split("\n")]
    if not text.endswith("\n"):
        lines.append("  (no final newline)")
    return lines


def run_one(cli, root, index, name, argv, options, base_env):
    run_dir = os.path.join(root, "runs", "%03d" % index)
    tmp_dir = os.path.join(root, "tmp", "%03d" % index)
    os.makedirs(run_dir)
    os.makedirs(tmp_dir)
    os.symlink(os.path.join("..", "..", "in"), os.path.join(run_dir, "in"))
    if "setup" in options:
        options["setup"](run_dir)
    env = dict(base_env, TMPDIR=tmp_dir, HOME=run_dir)
    stdout_target = subprocess.PIPE
    full = None
    if options.get("stdout") == "full":
        full = open("/dev/full", "wb")
        stdout_target = full
    try:
        child = subprocess.Popen([CLI_NAME] + argv, executable=cli, cwd=run_dir, env=env,
                                 stdin=subprocess.DEVNULL, stdout=stdout_target, stderr=subprocess.PIPE)
        out, err = child.communicate(timeout=300)
    finally:
        if full:
            full.close()
    lines = ["=== %s" % name, "$ " + " ".join(shlex.quote(a) for a in [CLI_NAME] + argv)]
    if options.get("stdout") == "full":
        lines.append("(stdout on /dev/full)")
    lines.append("exit: %d" % child.returncode)
    lines += block_text("stdout", clean_text(out or b"", root, child.pid))
    lines += block_text("stderr", clean_text(err, root, child.pid))
    files = listing(run_dir)
    lines += ["files:"] + files if files else ["files: (none)"]
    left = sorted(os.listdir(tmp_dir))
    lines.append("temporary files left: %d" % len(left))
    return "\n".join(lines) + "\n"


def input_block(inputs):
    lines = ["=== inputs made by the repository's tools"]
    for folder, tool, args in TOOL_SERIES:
        path = os.path.join(inputs, folder)
        digest = hashlib.sha256()
        names = sorted(os.listdir(path))
        for n in names:
            with open(os.path.join(path, n), "rb") as f:
                digest.update(n.encode() + b"\0" + hashlib.sha256(f.read()).digest())
        lines.append("  %s %s: %d files %s" % (tool, " ".join([folder] + args), len(names), digest.hexdigest()))
    return "\n".join(lines) + "\n"


def build_manifest(args, root):
    base_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C", "TZ": "UTC"}
    # The sanitizer builds read their options from the environment.
    for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if key in os.environ:
            base_env[key] = os.environ[key]
    tools = {"make_series": args.make_series, "make_aligned_series": args.make_aligned_series,
             "make_disk_series": args.make_disk_series}
    inputs = make_inputs(root, tools, dict(base_env, TMPDIR=root))
    table = runs(inputs)
    names = [t[0] for t in table]
    duplicates = {n for n in names if names.count(n) > 1}
    if duplicates:
        sys.exit("golden: duplicate run names: %s" % ", ".join(sorted(duplicates)))
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = [pool.submit(run_one, args.cli, root, i, name, argv, dict(options), base_env)
                   for i, (name, argv, options) in enumerate(table, 1)]
        blocks = [f.result() for f in futures]
    header = ("# Golden outputs of framestack-cli: %d runs. Made by tests/golden/golden.py;\n"
              "# regenerate with tests/golden/run_golden.sh --update BUILD_DIR.\n" % len(table))
    return header + "\n" + input_block(inputs) + "\n" + "\n".join(blocks), len(table)


def runs_of(manifest):
    """The manifest's blocks by run name."""
    blocks, name = {}, None
    for line in manifest.splitlines():
        if line.startswith("=== "):
            name = line[4:]
            blocks[name] = []
        elif name is not None:
            blocks[name].append(line)
    return blocks


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cli", required=True)
    parser.add_argument("--make-series", required=True)
    parser.add_argument("--make-aligned-series", required=True)
    parser.add_argument("--make-disk-series", required=True)
    parser.add_argument("--manifest", default=os.path.join(HERE, "manifest.txt"))
    parser.add_argument("--update", action="store_true", help="write the manifest instead of comparing")
    parser.add_argument("--output", help="also write the manifest made to this file")
    parser.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1))
    parser.add_argument("--keep", help="make the runs in this (new) folder and keep it")
    args = parser.parse_args()
    for tool in (args.cli, args.make_series, args.make_aligned_series, args.make_disk_series):
        if not os.access(tool, os.X_OK):
            sys.exit("golden: not an executable: %s" % tool)
    args.cli = os.path.abspath(args.cli)

    if args.keep:
        os.makedirs(args.keep)
        root = os.path.abspath(args.keep)
        made, count = build_manifest(args, root)
    else:
        with tempfile.TemporaryDirectory(prefix="framestack-golden-") as root:
            made, count = build_manifest(args, root)
    if args.output:
        with open(args.output, "w") as f:
            f.write(made)
    if args.update:
        with open(args.manifest, "w") as f:
            f.write(made)
        print("golden: wrote %s (%d runs)" % (args.manifest, count))
        return 0
    try:
        with open(args.manifest) as f:
            committed = f.read()
    except FileNotFoundError:
        committed = ""
    if made == committed:
        print("golden: %d runs, every output as in %s" % (count, os.path.relpath(args.manifest, REPO)))
        return 0
    before, after = runs_of(committed), runs_of(made)
    changed = [n for n in after if before.get(n) != after[n]] + [n for n in before if n not in after]
    print("golden: %d of %d runs differ from the committed manifest:" % (len(changed), count))
    for name in changed:
        print("  " + name)
    print()
    diff = difflib.unified_diff(committed.splitlines(True), made.splitlines(True),
                                "manifest.txt (committed)", "manifest.txt (this build)")
    sys.stdout.writelines(diff)
    print("\ngolden: the outputs differ from the committed manifest (see the diff above);"
          " if the change is meant, run tests/golden/run_golden.sh --update BUILD_DIR")
    return 1


if __name__ == "__main__":
    sys.exit(main())
