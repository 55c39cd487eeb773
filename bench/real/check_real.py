#!/usr/bin/env python3
"""Checks framestack-cli on the real frames that Debian's astronomy packages ship.

Usage: check_real.py BUILD_DIR [--work DIR] [--only saao,sun,normalise,physical]
                     [--baseline OLD_BUILD_DIR]

--baseline names a second build (an older framestack-cli) whose --band auto is measured beside
this one's on the solar disks, so that "as visible as before" is a figure of one run.

BUILD_DIR holds src/cli/framestack-cli. A frame whose package is not installed is skipped
with a note. Measuring only: astropy, numpy, photutils, sunpy, tifffile and PIL are needed
here, never by framestack's build or tests. The figures go to stdout (README.md beside this
file says what each means).
"""
import argparse
import json
import math
import os
import shutil
import subprocess
import sys
import warnings

import numpy as np
from astropy.io import fits
from astropy.stats import SigmaClip, sigma_clipped_stats
from astropy.utils.exceptions import AstropyWarning
from astropy.visualization import AsinhStretch, AsymmetricPercentileInterval, ZScaleInterval
from astropy.wcs import WCS, FITSFixedWarning

warnings.simplefilter("ignore", AstropyWarning)
warnings.simplefilter("ignore", FITSFixedWarning)
warnings.simplefilter("ignore", RuntimeWarning)

try:
    import tifffile
except ImportError:  # pragma: no cover - the script needs it
    sys.exit("check_real.py needs python3-tifffile")

PKG = "/usr/lib/python3/dist-packages"
SAAO = f"{PKG}/ccdproc/tests/data/a8280271.fits"
# The SAAO frame's light-sensitive part: columns 17..528 (TRIMSEC), without the first row and
# the overscan rows at the top (0-based, FITS order: row 0 is the bottom row).
SAAO_AREA = (slice(1, 510), slice(16, 528))
# A faint galaxy of the SAAO frame (0-based FITS x, y): about 35 counts (5 sigma of the sky)
# above the sky over a few pixels' radius.
SAAO_GALAXY = (402, 316)
SOLAR = {
    "aia171": f"{PKG}/sunpy/data/test/aia_171_level1.fits",
    "aia193-4k": None,  # made from sunpy's JPEG 2000 image by make_aia193.py
    "eit195": f"{PKG}/sunpy/data/test/EIT/efz20040301.000010_s.fits",
    "eit171": f"{PKG}/sunpy/data/test/EIT/efz20040301.010016_s.fits",
    "secchi-a": f"{PKG}/reproject/tests/data/secchi_l0_a.fits",
    "secchi-b": f"{PKG}/reproject/tests/data/secchi_l0_b.fits",
}
AIA193_JP2 = f"{PKG}/sunpy/data/test/2013_06_24__17_31_30_84__SDO_AIA_AIA_193.jp2"
PHYSICAL = {
    "aia171": SOLAR["aia171"],
    "hmi": f"{PKG}/sunpy/data/test/resampled_hmi.fits",
    "rhessi": f"{PKG}/sunpy/data/test/hsi_image_20101016_191218.fits",
    "eit195": SOLAR["eit195"],
    "eit171": SOLAR["eit171"],
    "secchi-a": SOLAR["secchi-a"],
    "saao": SAAO,
    "sip-wcs": f"{PKG}/astropy/nddata/tests/data/sip-wcs.fits",
}


class Cli:
    def __init__(self, build, work):
        self.exe = os.path.join(build, "src", "cli", "framestack-cli")
        if not os.access(self.exe, os.X_OK):
            sys.exit(f"no framestack-cli in {build}/src/cli")
        self.work = work

    def run(self, *args):
        p = subprocess.run([self.exe, *args], capture_output=True, text=True)
        return p.returncode, p.stdout, p.stderr


def present(path, label):
    if path and os.path.exists(path):
        return True
    print(f"  {label}: skipped ({path} is not installed)")
    return False


def copies(work, path, names):
    """The same frame under several names (a series of one frame)."""
    out = []
    for name in names:
        dest = os.path.join(work, name)
        if not os.path.exists(dest):
            os.symlink(path, dest)
        out.append(dest)
    return out


def fits_data(path):
    with fits.open(path) as hdus:
        for hdu in hdus:
            if hdu.data is not None and hdu.data.ndim >= 2:
                return np.array(hdu.data, dtype=np.float64), hdu.header.copy()
    raise ValueError(f"{path}: no image")


def view8(tif_path):
    """The 8-bit view of a result TIFF (the high byte, as --preview writes it), as brightness
    (R + G + B) / 3, turned to FITS order (bottom row first)."""
    img = tifffile.imread(tif_path).astype(np.float64)
    if img.ndim == 3:
        img = img.mean(axis=2)
    return np.floor(img / 256.0)[::-1]


def mtf(balance, x):
    return (balance - 1.0) * x / ((2.0 * balance - 1.0) * x - balance)


def balance_for(x, y):
    """The midtone balance that takes x to y."""
    return x * (y - 1.0) / (2.0 * x * y - y - x)


def mad_autostretch(data, full_scale, target=0.25, shadows=-2.8):
    """The usual median/MAD autostretch: black point at median - 2.8 MAD-sigma, white at full
    scale, a midtone transfer that shows the median at target; 8-bit levels."""
    x = data / full_scale
    finite = x[np.isfinite(x)]
    med = np.median(finite)
    madn = 1.4826 * np.median(np.abs(finite - med))
    c0 = min(max(med + shadows * madn, 0.0), 1.0)
    v = np.clip((x - c0) / (1.0 - c0), 0.0, 1.0)
    b = balance_for((med - c0) / (1.0 - c0), target)
    return np.floor(np.nan_to_num(mtf(b, v)) * 65535.0 / 256.0)


def zscale_view(data):
    lo, hi = ZScaleInterval().get_limits(data[np.isfinite(data)])
    return np.floor(np.clip((data - lo) / (hi - lo), 0, 1) * 65535.0 / 256.0)


def asinh_view(data):
    interval = AsymmetricPercentileInterval(0.5, 99.9)
    norm = AsinhStretch(0.1)(interval(np.nan_to_num(data)))
    return np.floor(np.clip(norm, 0, 1) * 65535.0 / 256.0)


def disk_mask(path, scale=1.0):
    """Pixels on the solar disk (radius x scale), from the frame's WCS and observer."""
    import astropy.units as u
    import sunpy.map
    header = fits.getheader(path)
    if header.get("INSTRUME") == "EIT" and header.get("SOLAR_R"):
        # sunpy's EIT frames are binned 8 x 8 with the cards of the 1024 x 1024 frame kept:
        # CRPIX is the binned frame's, SOLAR_R (and CDELT) the full frame's.
        ny, nx = header["NAXIS2"], header["NAXIS1"]
        yy, xx = np.mgrid[0:ny, 0:nx]
        r = np.hypot(xx + 1 - header["CRPIX1"], yy + 1 - header["CRPIX2"])
        return r <= header["SOLAR_R"] * nx / 1024.0 * scale
    m = sunpy.map.Map(path)
    ny, nx = m.data.shape
    yy, xx = np.mgrid[0:ny, 0:nx]
    c = m.pixel_to_world(xx * u.pix, yy * u.pix)
    r = np.hypot(c.Tx.to_value(u.arcsec), c.Ty.to_value(u.arcsec))
    return r <= m.rsun_obs.to_value(u.arcsec) * scale


def show(name, figures):
    print(f"  {name}: " + "  ".join(f"{k} {v}" for k, v in figures.items()))


# ----------------------------------------------------------------------------------- star field
def check_saao(cli, work, out):
    print("star field (SAAO 1.0 m, a8280271.fits): 8-bit levels, sky median, P99 - sky, galaxy - sky")
    if not present(SAAO, "saao"):
        return
    frames = copies(work, SAAO, ["saao_1.fits", "saao_2.fits"])
    data, _ = fits_data(SAAO)
    area = SAAO_AREA
    gx, gy = SAAO_GALAXY
    yy, xx = np.mgrid[0:data.shape[0], 0:data.shape[1]]
    galaxy = np.hypot(xx - gx, yy - gy) <= 3.0

    def figures(v8):
        sky = float(np.median(v8[area]))
        p99 = float(np.percentile(v8[area], 99))
        gal = float(np.median(v8[galaxy]))
        return {"sky": round(sky, 1), "top1%": round(p99 - sky, 1), "galaxy": round(gal - sky, 1)}

    result = {}
    for label, args in (("default band", []), ("--band auto", ["--band", "auto"])):
        d = os.path.join(work, "saao-" + label.replace(" ", "").replace("-", ""))
        rc, _, err = cli.run("average", "--quiet", "-o", d, *args, *frames)
        if rc != 0:
            print(f"  {label}: framestack-cli failed ({rc}): {err.strip()}")
            continue
        f = figures(view8(os.path.join(d, "AverageResult.tif")))
        band = [line for line in err.splitlines() if line.strip()]
        show(label, {**f, "band": band[-1] if band and args else "3000-9000"})
        result[label] = f
    f = figures(mad_autostretch(data, 65535.0))
    show("median/MAD autostretch", f)
    result["mad"] = f
    f = figures(zscale_view(data))
    show("ZScale (linear)", f)
    result["zscale"] = f
    auto = result.get("--band auto")
    if auto:
        ok_sky = 48 <= auto["sky"] <= 80
        ok_top = auto["top1%"] >= 25
        ok_gal = auto["galaxy"] >= result["mad"]["galaxy"]
        print(f"  done-when: sky in 48..80 {ok_sky}; brightest 1 % >= 25 above {ok_top}; "
              f"galaxy >= autostretch {ok_gal}")
        out["saao"] = {**result, "pass": ok_sky and ok_top and ok_gal}


# ------------------------------------------------------------------------------------ solar disks
def disk_detail(v8, disk, valid):
    """What an eye sees of the disk's structure (active regions, loops, coronal holes): the
    standard deviation, over the disk (its outer tenth left out, so the limb's step does not
    count), of the 8-bit view less its Gaussian blur of sigma a fiftieth of the frame."""
    from scipy.ndimage import gaussian_filter, binary_erosion
    sigma = max(1.0, min(v8.shape) / 50.0)
    fill = np.where(valid, v8, np.median(v8[valid]))
    detail = fill - gaussian_filter(fill, sigma)
    inner = binary_erosion(disk, iterations=max(1, int(0.1 * np.sqrt(disk.sum() / np.pi))))
    return float(np.std(detail[inner & valid]))


def disk_figures(v8, disk, valid):
    on = v8[disk & valid]
    off = v8[~disk & valid]
    return {
        "disk": round(float(np.median(on)), 1),
        "sky": round(float(np.median(off)), 1) if off.size else None,
        "span5-95": round(float(np.percentile(on, 95) - np.percentile(on, 5)), 1),
        "white%": round(100.0 * float(np.mean(on >= 255)), 2),
        "black%": round(100.0 * float(np.mean(on <= 0)), 2),
        "detail": round(disk_detail(v8, disk, valid), 2),
    }


def check_sun(cli, work, out, aia193, baseline=None):
    print("solar disks (8-bit view): disk and sky medians, disk's 5-95 % span, disk clipped "
          "white / black, detail (std of the view less its blur, inside the limb)")
    series = [(k, [v]) for k, v in SOLAR.items() if k != "aia193-4k"]
    series.insert(1, ("aia193-4k", [aia193]))
    series.append(("eit195+eit171", [SOLAR["eit195"], SOLAR["eit171"]]))
    for name, paths in series:
        if not all(present(p, name) for p in paths):
            continue
        frames = (copies(work, paths[0], [f"{name}_1.fits", f"{name}_2.fits"]) if len(paths) == 1
                  else [copies(work, p, [f"{name}_{i}.fits"])[0] for i, p in enumerate(paths)])
        try:
            disk = disk_mask(paths[0])
        except Exception as e:  # pragma: no cover - a frame sunpy cannot place
            print(f"  {name}: no disk from its header ({e})")
            continue
        datas = [fits_data(p)[0] for p in paths]
        data = np.mean(datas, axis=0)
        valid = np.isfinite(data)
        # EIT frames hold 0 outside the field of view: not part of the picture.
        if name.startswith("eit"):
            valid &= np.min(datas, axis=0) > 0
        figs = {}
        runs = [("default", cli, []), ("auto", cli, ["--band", "auto"])]
        if baseline:
            runs.append(("baseline auto", baseline, ["--band", "auto"]))
        for label, exe, args in runs:
            d = os.path.join(work, f"sun-{name}-{label.replace(' ', '-')}")
            rc, _, err = exe.run("average", "--quiet", "-o", d, *args, *frames)
            if rc != 0:
                print(f"  {name} {label}: framestack-cli failed ({rc}): {err.strip()}")
                continue
            figs[label] = disk_figures(view8(os.path.join(d, "AverageResult.tif")), disk, valid)
        figs["asinh"] = disk_figures(asinh_view(data), disk, valid)
        for label, f in figs.items():
            show(f"{name} {label}", f)
        a, b = figs.get("auto"), figs.get("baseline auto")
        if a and b:
            sep = (a["disk"] - a["sky"], b["disk"] - b["sky"]) if a["sky"] is not None else None
            clip = (a["white%"] + a["black%"], b["white%"] + b["black%"])
            print(f"    against the baseline: disk - sky {sep}; detail ({a['detail']}, "
                  f"{b['detail']}); span ({a['span5-95']}, {b['span5-95']}); clipped {clip}")
        out.setdefault("sun", {})[name] = figs


# ---------------------------------------------------------------------------------- background
def block_spread(image, keep, block):
    """Standard deviation of the sigma-clipped medians of the block x block blocks that lie
    wholly where keep is true."""
    meds = []
    ny, nx = image.shape
    for y in range(0, ny - block + 1, block):
        for x in range(0, nx - block + 1, block):
            k = keep[y:y + block, x:x + block]
            if not k.all():
                continue
            _, med, _ = sigma_clipped_stats(image[y:y + block, x:x + block], sigma=3.0)
            meds.append(med)
    return (float(np.std(meds)) if len(meds) >= 3 else None), len(meds)


def star_halo(data, result, keep):
    """How much darker the result is than the frame 6 to 25 pixels from the brightest star
    (where a background model that follows the star leaves a dark halo) compared with 60 to
    120 pixels from it, in sigmas of the sky (sigma-clipped medians of both rings)."""
    at = np.where(keep, data, -np.inf)
    y, x = np.unravel_index(np.argmax(at), data.shape)
    yy, xx = np.mgrid[0:data.shape[0], 0:data.shape[1]]
    r = np.hypot(xx - x, yy - y)
    near = (r >= 6) & (r <= 25) & keep & np.isfinite(result)
    far = (r >= 60) & (r <= 120) & keep & np.isfinite(result)
    _, _, sky_sigma = sigma_clipped_stats(data[keep], sigma=3.0)

    def step(image):
        return (sigma_clipped_stats(image[near], sigma=3.0)[1]
                - sigma_clipped_stats(image[far], sigma=3.0)[1])
    return float((step(result) - step(data)) / sky_sigma)


def photutils_residual(data, mask, block):
    from photutils.background import Background2D, MedianBackground
    bkg = Background2D(data, (block, block), mask=mask, filter_size=(3, 3),
                       sigma_clip=SigmaClip(sigma=3.0), bkg_estimator=MedianBackground(),
                       exclude_percentile=50.0)
    return data - bkg.background


def check_normalise(cli, work, out, aia193):
    print("Normalise, off-disk background: spread of block medians (std), before / documented / "
          "smooth / photutils Background2D; smooth <= 1.5 x photutils; on a star field the "
          "halo beside the brightest star (sky sigmas, negative: darker)")
    cases = [
        ("saao", [SAAO, SAAO], None),
        ("aia193-4k", [aia193, aia193], "disk"),
        ("aia171", [SOLAR["aia171"]] * 2, "disk"),
        ("secchi-a+b", [SOLAR["secchi-a"], SOLAR["secchi-b"]], "disk"),
        ("eit195+eit171", [SOLAR["eit195"], SOLAR["eit171"]], "disk"),
    ]
    for name, paths, kind in cases:
        if not all(present(p, name) for p in paths):
            continue
        frames = [copies(work, p, [f"n-{name}_{i}.fits"])[0] for i, p in enumerate(paths)]
        # Normalise's reference is the middle frame; the figures are of the first frame.
        data, _ = fits_data(paths[0])
        keep = np.isfinite(data)
        if name == "saao":
            area = np.zeros_like(keep)
            area[SAAO_AREA] = True
            keep &= area
        if kind == "disk":
            # Off the disk, with a margin for the limb's glow.
            keep &= ~disk_mask(paths[0], 1.1)
        if name.startswith("eit"):
            keep &= np.min([fits_data(p)[0] for p in paths], axis=0) > 0
        block = min(64, min(data.shape) // 8)
        before, blocks = block_spread(data, keep, block)
        figs = {"block": block, "blocks": blocks, "before": before}
        for label, args in (("documented", []), ("smooth", ["--background", "smooth"])):
            d = os.path.join(work, f"norm-{name}-{label}")
            rc, _, err = cli.run("normalise", "--quiet", "-o", d, "--format", "fits", *args, *frames)
            if rc != 0:
                figs[label] = f"failed ({rc}): {err.strip()}"
                continue
            result, header = fits_data(os.path.join(d, f"n-{name}_0.fits"))
            if label == "smooth":
                try:
                    figs["smooth corner err"] = corner_error(fits_data(paths[0])[1], header,
                                                             result.shape)
                except Exception as e:
                    figs["smooth corner err"] = f"no WCS ({type(e).__name__})"
            if result.shape != data.shape:
                # The documented model crops to a multiple of 10, keeping the top-left of the
                # picture (the top rows are FITS's last): put what is left back in place.
                figs[label + "-crop"] = (f"{data.shape[1]}x{data.shape[0]} -> "
                                         f"{result.shape[1]}x{result.shape[0]}")
                placed = np.full(data.shape, np.nan)
                placed[data.shape[0] - result.shape[0]:, :result.shape[1]] = result
                result = placed
            figs[label] = block_spread(result, keep & np.isfinite(result), block)[0]
            if kind is None:
                figs[label + " halo"] = star_halo(data, result, keep)
        try:
            figs["photutils"] = block_spread(photutils_residual(data, ~keep, block), keep, block)[0]
        except Exception as e:  # pragma: no cover - photutils refusing a mask
            figs["photutils"] = f"failed: {e}"
        rounded = {k: (round(v, 2) if isinstance(v, float) else v) for k, v in figs.items()}
        show(name, rounded)
        s, p = figs.get("smooth"), figs.get("photutils")
        if isinstance(s, float) and isinstance(p, float) and isinstance(before, float):
            print(f"    done-when: flatter than before {s < before}; <= 1.5 x photutils "
                  f"{s <= 1.5 * p} (ratio {s / p:.2f})")
        out.setdefault("normalise", {})[name] = rounded


# ---------------------------------------------------------------------------- physical values
def corner_error(ref_header, res_header, shape):
    """Largest difference (in the WCS's own units) between the world coordinates of the
    result's four corner pixels through the reference frame's WCS and through the result's."""
    ny, nx = shape
    px = np.array([0, nx - 1, 0, nx - 1], dtype=float)
    py = np.array([0, 0, ny - 1, ny - 1], dtype=float)
    a = WCS(ref_header, naxis=2).all_pix2world(px, py, 0)
    b = WCS(res_header, naxis=2).all_pix2world(px, py, 0)
    return float(max(np.max(np.abs(a[0] - b[0])), np.max(np.abs(a[1] - b[1]))))


def check_physical(cli, work, out):
    print("physical values: Average of a frame with itself against astropy's data; corners; NCOMBINE")
    for name, path in PHYSICAL.items():
        if not present(path, name):
            continue
        frames = copies(work, path, [f"p-{name}_1.fits", f"p-{name}_2.fits"])
        ref, ref_header = fits_data(path)
        figs = {}
        for values in ("physical", "documented"):
            d = os.path.join(work, f"phys-{name}-{values}")
            os.makedirs(d, exist_ok=True)
            lin = os.path.join(d, "linear.fits")
            rc, _, err = cli.run("average", "--quiet", "-o", d, "--values", values, "--linear", lin,
                                 *frames)
            if rc != 0:
                figs[values] = f"failed ({rc}): {err.strip()}"
                continue
            res, header = fits_data(lin)
            f = {"ncombine": header.get("NCOMBINE")}
            if values == "physical":
                expect = ref.astype(np.float32).astype(np.float64)
                same_nan = bool(np.array_equal(np.isnan(res), np.isnan(expect)))
                fin = np.isfinite(expect) & np.isfinite(res)
                diff = np.abs(res[fin] - expect[fin])
                scale = np.maximum(np.abs(expect[fin]), np.finfo(np.float32).tiny)
                f.update({
                    "max|diff|": float(diff.max()) if diff.size else 0.0,
                    "max rel": float((diff / scale).max()) if diff.size else 0.0,
                    "nan same": same_nan,
                    "median": (float(np.median(res[fin])), float(np.median(expect[fin]))),
                    "max": (float(res[fin].max()), float(expect[fin].max())),
                })
            else:
                f["FSOFFSET"] = header.get("FSOFFSET")
            try:
                f["corner err"] = corner_error(ref_header, header, res.shape)
            except Exception as e:
                f["corner err"] = f"no WCS ({type(e).__name__})"
            figs[values] = f
        for values, f in figs.items():
            show(f"{name} {values}", f)
        p = figs.get("physical")
        if isinstance(p, dict):
            ok = (p["max rel"] <= 2 ** -24 and p["nan same"] and p["ncombine"] == 2)
            print(f"    done-when: equals astropy's data at float32 precision, no clamp, "
                  f"no offset, NCOMBINE 2: {ok}")
        out.setdefault("physical", {})[name] = figs
    check_aligned(cli, work, out)


def check_aligned(cli, work, out):
    """A resampled series: AIA 171 moved by whole pixels (each copy's CRPIX moved with it), one
    blank frame among them, aligned by phase correlation onto the second frame."""
    path = SOLAR["aia171"]
    if not present(path, "aligned aia171"):
        return
    data, header = fits_data(path)
    frames = []
    for i, (dx, dy) in enumerate(((0, 0), (3, -2), (-4, 5))):
        h = header.copy()
        h["CRPIX1"] = h["CRPIX1"] + dx
        h["CRPIX2"] = h["CRPIX2"] + dy
        moved = np.roll(np.roll(data, dy, axis=0), dx, axis=1).astype(np.float32)
        f = os.path.join(work, f"al-{i}.fits")
        fits.PrimaryHDU(moved, h).writeto(f, overwrite=True)
        frames.append(f)
    blank = os.path.join(work, "al-blank.fits")
    fits.PrimaryHDU(np.zeros_like(data, dtype=np.float32), header).writeto(blank, overwrite=True)
    d = os.path.join(work, "aligned")
    os.makedirs(d, exist_ok=True)
    lin = os.path.join(d, "linear.fits")
    rc, _, err = cli.run("average", "--quiet", "-o", d, "--align", "phase", "--reference", "2",
                         "--skip-bad-frames", "--linear", lin, frames[0], frames[1], blank, frames[2])
    if rc != 0:
        print(f"  aligned aia171: framestack-cli failed ({rc}): {err.strip()}")
        return
    res, h = fits_data(lin)
    ref_header = fits.getheader(frames[1])
    f = {"ncombine": h.get("NCOMBINE"), "corner err": corner_error(ref_header, h, res.shape),
         "left out named": any("left out" in str(c).lower() for c in h.get("HISTORY", []))}
    show("aligned aia171 (--reference 2, a blank frame skipped)", f)
    out.setdefault("physical", {})["aligned"] = f


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--work", default="/tmp/framestack-real")
    ap.add_argument("--only", default="saao,sun,normalise,physical")
    ap.add_argument("--json")
    ap.add_argument("--baseline")
    a = ap.parse_args()
    shutil.rmtree(a.work, ignore_errors=True)
    os.makedirs(a.work)
    cli = Cli(a.build, a.work)
    baseline = Cli(a.baseline, a.work) if a.baseline else None
    aia193 = os.path.join(a.work, "aia193-4k.fits")
    if os.path.exists(AIA193_JP2):
        subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "make_aia193.py"),
                        aia193], check=True)
    out = {}
    only = a.only.split(",")
    if "saao" in only:
        check_saao(cli, a.work, out)
    if "sun" in only:
        check_sun(cli, a.work, out, aia193, baseline)
    if "normalise" in only:
        check_normalise(cli, a.work, out, aia193)
    if "physical" in only:
        check_physical(cli, a.work, out)
    if a.json:
        with open(a.json, "w") as fh:
            json.dump(out, fh, indent=1, default=str)


if __name__ == "__main__":
    main()
