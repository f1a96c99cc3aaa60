#!/usr/bin/python3
"""Converts a PC Screen Font (PSF1 or PSF2, optionally gzipped, with its Unicode table) into a WOFF outline font
whose glyphs are the bitmap's pixels as squares, so that a browser draws the console font at any size.

Usage: psf_to_woff.py <out.woff> <font.psf[.gz]>...
Fonts given later only add the code points that earlier ones lack (all must share one cell size). Code page 437's
pointers U+25BA and U+25C4, which the console fonts lack, take the glyphs of U+25B6 and U+25C0.
"""
import gzip
import struct
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.misc.timeTools import timestampFromString
from fontTools.pens.ttGlyphPen import TTGlyphPen

UNITS_PER_PIXEL = 128


def read_psf(data):
    if data[:2] == b"\x36\x04":  # PSF1
        mode, height = data[2], data[3]
        count = 512 if mode & 1 else 256
        width, row_bytes, offset = 8, 1, 4
        glyph_size = height
        glyphs = [data[offset + i * glyph_size:offset + (i + 1) * glyph_size] for i in range(count)]
        table = data[offset + count * glyph_size:]
        unicode = [[] for _ in range(count)]
        if mode & 2:
            at = 0
            for i in range(count):
                while True:
                    (cp,) = struct.unpack_from("<H", table, at)
                    at += 2
                    if cp == 0xFFFF:
                        break
                    if cp == 0xFFFE:  # sequences follow: not single code points
                        while struct.unpack_from("<H", table, at)[0] != 0xFFFF:
                            at += 2
                        continue
                    unicode[i].append(cp)
        return width, height, row_bytes, glyphs, unicode
    if data[:4] == b"\x72\xb5\x4a\x86":  # PSF2
        _, _, header, flags, count, glyph_size, height, width = struct.unpack_from("<8I", data, 0)
        row_bytes = (width + 7) // 8
        glyphs = [data[header + i * glyph_size:header + (i + 1) * glyph_size] for i in range(count)]
        unicode = [[] for _ in range(count)]
        if flags & 1:
            table = data[header + count * glyph_size:]
            at = 0
            for i in range(count):
                end = table.index(b"\xff", at)
                entry = table[at:end]
                at = end + 1
                single = entry.split(b"\xfe")[0]
                unicode[i].extend(ord(c) for c in single.decode("utf-8"))
        return width, height, row_bytes, glyphs, unicode
    raise SystemExit("not a PSF font")


def glyph_outline(bitmap, width, height, row_bytes, descent_px):
    pen = TTGlyphPen(None)
    u = UNITS_PER_PIXEL
    for row in range(height):
        bits = bitmap[row * row_bytes:(row + 1) * row_bytes]
        y0 = (height - 1 - row - descent_px) * u
        col = 0
        while col < width:
            if bits[col // 8] & (0x80 >> (col % 8)):
                start = col
                while col < width and bits[col // 8] & (0x80 >> (col % 8)):
                    col += 1
                # One rectangle per run of set pixels, drawn clockwise (TrueType outer contour).
                pen.moveTo((start * u, y0))
                pen.lineTo((start * u, y0 + u))
                pen.lineTo((col * u, y0 + u))
                pen.lineTo((col * u, y0))
                pen.closePath()
            else:
                col += 1
    return pen.glyph()


ALIASES = {0x25BA: 0x25B6, 0x25C4: 0x25C0}


def main():
    dst, sources = sys.argv[1], sys.argv[2:]
    names = [".notdef"]
    outlines = {".notdef": TTGlyphPen(None).glyph()}
    cmap = {}
    cell = None
    for n, src in enumerate(sources):
        raw = open(src, "rb").read()
        if raw[:2] == b"\x1f\x8b":
            raw = gzip.decompress(raw)
        width, height, row_bytes, glyphs, unicode = read_psf(raw)
        if cell is None:
            cell = (width, height)
        elif cell != (width, height):
            raise SystemExit("%s: cell %dx%d differs" % (src, width, height))
        descent_px = 4 if height >= 16 else height // 4
        for i, bitmap in enumerate(glyphs):
            cps = [cp for cp in unicode[i] if cp not in cmap]
            if not cps:
                continue
            name = "f%dg%03d" % (n, i)
            names.append(name)
            outlines[name] = glyph_outline(bitmap, width, height, row_bytes, descent_px)
            for cp in cps:
                cmap[cp] = name
    for cp, like in ALIASES.items():
        if cp not in cmap and like in cmap:
            cmap[cp] = cmap[like]
    width, height = cell
    u = UNITS_PER_PIXEL

    fb = FontBuilder(u * height, isTTF=True)
    fb.setupGlyphOrder(names)
    fb.setupCharacterMap(cmap)
    fb.setupGlyf(outlines)
    fb.setupHorizontalMetrics({n: (width * u, 0) for n in names})
    ascent, descent = (height - descent_px) * u, descent_px * u
    fb.setupHorizontalHeader(ascent=ascent, descent=-descent)
    family = "IBM VGA 8x16"
    fb.setupNameTable({"familyName": family, "styleName": "Regular",
                       "psName": "IBMVGA8x16-Regular",
                       "copyright": "Converted from the console font Uni2-VGA16 (u_vga16.bdf, "
                                    "Copyright 2000, 2001 Dmitry Bolkhovityanov, MIT-style licence)"})
    fb.setupOS2(sTypoAscender=ascent, sTypoDescender=-descent, sTypoLineGap=0, usWinAscent=ascent,
                usWinDescent=descent, xAvgCharWidth=width * u)
    fb.setupPost(isFixedPitch=1)
    # Fixed timestamps (the source fonts' era), so the same input gives the same bytes and entity tag.
    fixed = timestampFromString("Mon Jan  1 00:00:00 2001")
    fb.font["head"].created = fixed
    fb.font["head"].modified = fixed
    fb.font.recalcTimestamp = False
    fb.font.flavor = "woff"
    fb.font.save(dst, reorderTables=False)


if __name__ == "__main__":
    main()
