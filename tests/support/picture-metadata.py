#!/usr/bin/python3
"""Reports, for each picture file named, what a reader other than ours finds in it (Pillow).

One JSON object a line: "format", "size" [width, height], "metadata" (the names of the blocks that carry
anything but pixels and colour: EXIF, XMP, IPTC, comments, text chunks, a JFIF thumbnail...) and "icc"
(the colour profile's bytes in hex, or null). A PNG's chunks are walked with Pillow's own chunk reader,
which checks every CRC.
"""
import json
import sys

from PIL import Image, ImageFile, PngImagePlugin

PNG_KEPT = {b"IHDR", b"PLTE", b"IDAT", b"IEND", b"tRNS", b"gAMA", b"cHRM", b"sRGB", b"iCCP", b"sBIT", b"pHYs"}


def jpeg_metadata(im):
    found = []
    for marker, data in im.applist:
        if marker == "APP0" and data.startswith(b"JFIF\0"):
            if len(data) != 14 or data[12:14] != b"\0\0":
                found.append("JFIF thumbnail")
        elif marker == "APP2" and data.startswith(b"ICC_PROFILE\0"):
            pass
        elif marker == "APP14" and data.startswith(b"Adobe") and len(data) == 12:
            pass
        else:
            found.append(f"{marker} {data[:12]!r}")
    return found


def png_metadata(path):
    found = []
    with open(path, "rb") as fp:
        fp.read(8)
        stream = PngImagePlugin.ChunkStream(fp)
        while True:
            cid, _, length = stream.read()
            stream.crc(cid, ImageFile._safe_read(fp, length))
            if cid not in PNG_KEPT:
                found.append(cid.decode("latin-1"))
            if cid == b"IEND":
                break
    return found


def report(path):
    with Image.open(path) as im:
        im.load()
        if im.format == "JPEG":
            metadata = jpeg_metadata(im)
        elif im.format == "PNG":
            metadata = png_metadata(path)
        else:
            metadata = [k for k in ("exif", "xmp", "comment", "extension") if im.info.get(k)]
        if len(im.getexif()):
            metadata.append("EXIF tags")
        icc = im.info.get("icc_profile")
        return {"format": im.format, "size": list(im.size), "metadata": metadata,
                "icc": icc.hex() if icc else None}


for name in sys.argv[1:]:
    print(json.dumps(report(name)))
