#!/usr/bin/python3
"""Makes the slideshow benchmark's photographs: real pictures from Debian's
sample-image packages, cropped to 3:2 (or 2:3), enlarged to 24 megapixels and
given film grain, so that they cost what a camera's photos cost to decode,
prefilter and encode.

    make_photos.py FOLDER COUNT

writes FOLDER/photo-0.jpg .. photo-(COUNT-1).jpg (existing ones are kept).
The set of twelve has four pictures with faces (one of them two people side
by side), a portrait, and one portrait stored on its side with an EXIF
orientation of 6 (turn 90 degrees clockwise to show). Past twelve the set
repeats, mirrored and with other grain, so no two files are alike. Photo 0
carries a bright dot at its centre that the benchmark tracks to measure
motion jitter; the rest of that picture is kept below the dot's brightness.

Needs python3-numpy, python3-pil, python3-skimage and python-matplotlib-data;
installs the ones that are missing (benchmark only, not a build dependency).
"""
import os
import subprocess
import sys

PACKAGES = ["python3-numpy", "python3-pil", "python3-skimage", "python-matplotlib-data"]


def ensure_packages():
    missing = []
    for package in PACKAGES:
        status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True, text=True)
        if "install ok installed" not in status.stdout:
            missing.append(package)
    if missing:
        print("Installing " + " ".join(missing), file=sys.stderr)
        subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + missing, check=True,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"), stdout=subprocess.DEVNULL)


ensure_packages()

import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402

SKIMAGE = "/usr/lib/python3/dist-packages/skimage/data/"
MATPLOTLIB = "/usr/share/matplotlib/mpl-data/sample_data/"
LONG, SHORT = 6000, 4000  # 24 megapixels

# (source, shape, note): shape is "landscape", "portrait" or "turned" (a
# portrait stored on its side with EXIF orientation 6).
SET = [
    (SKIMAGE + "coffee.png", "landscape", "dot"),
    (SKIMAGE + "astronaut.png", "landscape", "face"),
    (SKIMAGE + "chelsea.png", "landscape", ""),
    (MATPLOTLIB + "grace_hopper.jpg", "portrait", "face"),
    (SKIMAGE + "motorcycle_left.png", "landscape", ""),
    (SKIMAGE + "camera.png", "landscape", "face"),
    (SKIMAGE + "hubble_deep_field.jpg", "landscape", ""),
    ("group", "landscape", "faces"),
    (SKIMAGE + "retina.jpg", "landscape", ""),
    (SKIMAGE + "rocket.jpg", "turned", ""),
    (SKIMAGE + "immunohistochemistry.png" if os.path.exists(SKIMAGE + "immunohistochemistry.png")
     else SKIMAGE + "ihc.png", "landscape", ""),
    (SKIMAGE + "gravel.png", "landscape", ""),
]


def load(source):
    if source == "group":
        # Two people side by side: the face region spans both.
        left = Image.open(SKIMAGE + "astronaut.png").convert("RGB").resize((512, 512))
        right = Image.open(MATPLOTLIB + "grace_hopper.jpg").convert("RGB").resize((437, 512))
        group = Image.new("RGB", (1100, 733), (90, 96, 104))
        group.paste(left, (40, 160))
        group.paste(right, (620, 160))
        return group
    return Image.open(source).convert("RGB")


def crop_to(picture, width, height):
    """The largest centred crop of the picture's proportions width:height."""
    w, h = picture.size
    if w * height > h * width:
        cw = h * width // height
        return picture.crop(((w - cw) // 2, 0, (w - cw) // 2 + cw, h))
    ch = w * height // width
    return picture.crop((0, (h - ch) // 2, w, (h - ch) // 2 + ch))


def grain(pixels, rng):
    """Sensor noise per pixel plus coarser film grain, in place (float32)."""
    h, w, _ = pixels.shape
    pixels += rng.normal(0.0, 7.0, size=(h, w, 3)).astype(np.float32)
    coarse = rng.normal(0.0, 5.0, size=(h // 3 + 1, w // 3 + 1)).astype(np.float32)
    pixels += np.repeat(np.repeat(coarse, 3, axis=0), 3, axis=1)[:h, :w, None]


def exif_orientation(value):
    """A minimal little-endian EXIF block holding only the orientation tag."""
    ifd = (b"II*\x00" + (8).to_bytes(4, "little") + (1).to_bytes(2, "little") +
           (0x0112).to_bytes(2, "little") + (3).to_bytes(2, "little") + (1).to_bytes(4, "little") +
           value.to_bytes(2, "little") + b"\x00\x00" + (0).to_bytes(4, "little"))
    return b"Exif\x00\x00" + ifd


def make(index, path):
    source, shape, note = SET[index % len(SET)]
    variant = index // len(SET)
    picture = load(source)
    if variant % 2 == 1:
        picture = picture.transpose(Image.Transpose.FLIP_LEFT_RIGHT)
    width, height = (LONG, SHORT) if shape == "landscape" else (SHORT, LONG)
    picture = crop_to(picture, width, height).resize((width, height), Image.Resampling.LANCZOS)
    pixels = np.asarray(picture, dtype=np.float32).copy()
    rng = np.random.default_rng(1000 + index)
    if note == "dot":
        # Keep the picture below the dot's brightness so the dot alone is tracked.
        pixels *= 150.0 / 255.0
    grain(pixels, rng)
    if note == "dot":
        yy, xx = np.ogrid[:height, :width]
        disc = (xx - width / 2) ** 2 + (yy - height / 2) ** 2 <= 40 ** 2
        pixels[disc] = 255.0
    out = Image.fromarray(np.clip(pixels, 0, 255).astype(np.uint8), "RGB")
    exif = None
    if shape == "turned":
        # Stored on its side: orientation 6 turns it back upright.
        out = out.transpose(Image.Transpose.ROTATE_90)
        exif = exif_orientation(6)
    part = path + ".part.jpg"
    if exif:
        out.save(part, "JPEG", quality=92, exif=exif)
    else:
        out.save(part, "JPEG", quality=92)
    # Only a whole file takes the name: a stopped run leaves no cut photo.
    os.replace(part, path)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make_photos.py FOLDER COUNT")
    folder, count = sys.argv[1], int(sys.argv[2])
    os.makedirs(folder, exist_ok=True)
    for index in range(count):
        path = os.path.join(folder, "photo-%d.jpg" % index)
        if not os.path.exists(path):
            make(index, path)
            print(path, file=sys.stderr)


if __name__ == "__main__":
    main()
