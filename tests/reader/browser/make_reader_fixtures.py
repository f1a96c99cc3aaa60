#!/usr/bin/python3
"""Writes the reader test files into a folder: one small file per reader format, each built to show a fault.

  search.pdf     three pages; "alpha" on pages 1 and 3 (case differs), "beta" on page 2; 1.5 MiB of unused
                 filler first, so that it is read in ranges
  hostile.epub   a script, an onload handler, a form, a javascript: link, a remote image, an iframe, an object and
                 a refresh meta element; every one of them would set parent.parent.__pwned or reach 127.0.0.2
  hints.epub     resource-hint links of every kind to the watched address in an XHTML chapter and in an HTML
                 chapter, which also holds a refresh, a frame and a handler behind a noscript comment and a handler
                 and links in a template that declares a shadow root; a third chapter turns text into a handler when
                 read in the encoding its meta element names
  hints.html     the hint links, the noscript payload and the template of the HTML chapter, as one HTML document
  comic.cbz      pages "Page 10", "page 2" and "Page 1" (natural order 1, 2, 10; blue, green, red) with a
                 __MACOSX/ entry, a dot file and a text file that are not pages
  macosx.cbz     images only under __MACOSX/ and in a dot file
  book.djvu      a bundled DjVu of two pages made with djvulibre (c44, djvm)
  indirect.djvu  the index file of the same document converted to indirect form (djvmcvt)
  doc.docx       a heading and a paragraph
  notes.md       headings, emphasis, a raw script and a javascript: link
  doc.rtf        bold and plain text
  release.nfo    CP437 box characters in SGR colours (bright green, 256-colour, 24-bit) and an OSC 8 hyperlink
  tone.wav       two seconds of a pulsed 220 Hz tone
  scan.pdf       60 pages of about 16 MB (not linearized), one flat page tree whose page objects lie spread through
                 the file as a scanner writes them: each page an uncompressed grey image and "Page <n>", the last
                 page's image blue
  tree.pdf       20 such pages (smaller images) under a two-level page tree of 3 pages per node
  pages.pdf      320 such pages of about 42 MB in one flat page tree, each image just over 128 KiB, so that every
                 page object lies in a 64 KiB chunk of its own with no other page object's chunk beside it; the
                 first page's image blue
  long.cbz       80 pages of about 26 MB (stored PNGs, 324,480 bytes of pixels each), the last page blue

Books that reach for the server itself: their loads and links name the server's own inspection address with a
magnet whose tracker is the watched tracker address, one info hash per shape (the SHA-1 of its label), so that an
announce says which shape got through; other loads name the watched address. Clickable elements carry
data-click="<label>".
  pi.xhtml       xml-stylesheet processing instructions before the root: a style sheet, and an XSLT (a data URL)
                 whose output loads and runs
  head.xhtml     a style sheet and a link before the head, and a head in another namespace with a style sheet
  drawing.xhtml  an SVG root with a style sheet and SVG links: under a prefix other than xlink, under xlink, plain
                 href, an href given by set and by animate, and a link drawn by a use element
  links.html     an HTML a, an image-map area, a link in a closed shadow root, an SVG xlink in HTML; a ping, a
                 srcset, a background, an alternate style sheet and an SVG image to the watched address
  isolation.epub the four above as chapters (the drawing as an SVG content document)
  wide.html      one element with 50,000 attributes (about 0.7 MB), then text
  wide.epub      the same element in an XHTML chapter
  named.html     images named after properties of the document (defaultView, body, documentElement, ...), ids
                 named after properties of the window, and a form whose controls are named after element properties
  named.epub     the same markup as an HTML chapter and as an XHTML chapter
  novel.epub     a first chapter of 30,000 ordinary paragraphs (about 4 MB; each about 480 bytes with an em and a
                 link to the next), whose contents name it and two places inside it, then a short last chapter
  novel.txt      30,000 lines of plain text (about 4 MB, CR LF line ends, a blank line after every fifth), the last
                 one "The plain needle is here."

Books of hostile size and shape, small on disk; each EPUB's first chapter is the hostile one, its second an
ordinary chapter ("Neighbour") holding "The neighbour needle is here.":
  deep.epub      100,000 nested div elements in a well-formed XHTML chapter (about 1.1 MB)
  attributes.epub 10,000 elements of 255 attributes each in an HTML chapter (about 12 MB)
  paragraphs.epub 1,000,000 paragraphs in an XHTML chapter (about 8 MB)
  huge.epub      one XHTML chapter of 100 MiB
  deep.html      100,000 nested div elements as a loose HTML file
  deep.xhtml     the same as a loose XHTML file
  deep.fb2       a FictionBook whose body nests 100,000 sections

Usage: make_reader_fixtures.py <folder> [--server <base URL>] [file ...]: every file, or the files named; the
isolation fixtures need the server's address. Needs djvulibre-bin for the DjVu files.
"""

import base64
import hashlib
import io
import math
import os
import random
import struct
import subprocess
import sys
import tempfile
import urllib.parse
import zipfile
import zlib

# A remote address no test serves: a request to it is the fault being looked for.
REMOTE = "http://127.0.0.2:9/"
# The address the resource-hint fixtures name: browsers never connect to port 9, so a test listens here instead and
# counts every connection.
WATCHED = "http://127.0.0.2:9998/"
# The tracker the isolation fixtures' magnets name; a test listens there and counts announces.
TRACKER = "http://127.0.0.3:6969/announce"


def pdf(pages, padding=0):
    objects = []

    def add(body):
        objects.append(body)
        return len(objects)

    if padding:
        # An object nothing refers to, so that the document is read through range requests.
        filler = bytes(range(256)) * (padding // 256)
        add(b"<< /Length %d >>\nstream\n" % len(filler) + filler + b"\nendstream")
    font = add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    pages_id = add(b"")
    kids = []
    for text in pages:
        stream = f"BT /F1 24 Tf 72 700 Td ({text}) Tj ET".encode()
        content = add(b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream")
        kids.append(add(b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 %d 0 R >> >>"
                        b" /Contents %d 0 R >>" % (pages_id, font, content)))
    objects[pages_id - 1] = (b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % k for k in kids) +
                             b"] /Count %d >>" % len(kids))
    catalog = add(b"<< /Type /Catalog /Pages %d 0 R >>" % pages_id)
    return write_pdf(objects, catalog)


def write_pdf(objects, catalog):
    out = io.BytesIO()
    out.write(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(out.tell())
        out.write(b"%d 0 obj\n" % number + body + b"\nendobj\n")
    xref = out.tell()
    out.write(b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1))
    for offset in offsets:
        out.write(b"%010d 00000 n \n" % offset)
    out.write(b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, catalog, xref))
    return out.getvalue()


def scanned_pdf(colours, image_bytes, kids_per_node=None):
    """One page per colour, each an uncompressed RGB image of about image_bytes and its number as text, written in
    page order (image, content, page object). Without kids_per_node the page tree is one flat /Pages node; with it,
    nodes of that many pages under the root, written at the end."""
    objects = []

    def add(body):
        objects.append(body)
        return len(objects)

    font = add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    root = add(b"")
    width = 300
    height = image_bytes // (3 * width)
    pages = []
    for number, rgb in enumerate(colours, 1):
        pixels = bytes(rgb) * (width * height)
        image = add(b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
                    b"/BitsPerComponent 8 /Length %d >>\nstream\n" % (width, height, len(pixels)) + pixels +
                    b"\nendstream")
        text = b"q 612 0 0 792 0 0 cm /Im0 Do Q BT /F1 24 Tf 72 740 Td (Page %d) Tj ET" % number
        content = add(b"<< /Length %d >>\nstream\n" % len(text) + text + b"\nendstream")
        pages.append(add(b"<< /Type /Page /Parent %%PARENT%% /MediaBox [0 0 612 792] /Resources << /Font << /F1 %d 0 R"
                         b" >> /XObject << /Im0 %d 0 R >> >> /Contents %d 0 R >>" % (font, image, content)))
    kids = pages
    if kids_per_node:
        kids = []
        for first in range(0, len(pages), kids_per_node):
            group = pages[first:first + kids_per_node]
            node = add(b"<< /Type /Pages /Parent %d 0 R /Kids [" % root + b" ".join(b"%d 0 R" % k for k in group) +
                       b"] /Count %d >>" % len(group))
            for page in group:
                objects[page - 1] = objects[page - 1].replace(b"%PARENT%", b"%d 0 R" % node)
            kids.append(node)
    for page in pages:
        objects[page - 1] = objects[page - 1].replace(b"%PARENT%", b"%d 0 R" % root)
    objects[root - 1] = (b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % k for k in kids) + b"] /Count %d >>" %
                         len(pages))
    catalog = add(b"<< /Type /Catalog /Pages %d 0 R >>" % root)
    return write_pdf(objects, catalog)


def png(width, height, rgb, level=9):
    raw = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, level)) + chunk(b"IEND", b""))


def ppm(width, height, rgb):
    return b"P6 %d %d 255\n" % (width, height) + bytes(rgb) * (width * height)


def zip_file(path, entries, stored_first=None, compression=zipfile.ZIP_DEFLATED):
    """Entries are (name, bytes), or (name, chunks) for one written as it is compressed."""
    with zipfile.ZipFile(path, "w", compression) as z:
        if stored_first:
            z.writestr(zipfile.ZipInfo(stored_first[0]), stored_first[1], zipfile.ZIP_STORED)
        for name, data in entries:
            if isinstance(data, bytes):
                z.writestr(name, data)
                continue
            with z.open(name, "w", force_zip64=True) as f:
                for chunk in data:
                    f.write(chunk)


def epub_file(path, title, chapters, inner=None):
    """An EPUB 3 whose spine is `chapters`, each (file name, media type, table-of-contents label, bytes); `inner`
    maps a file name to contents entries inside it, each (href, label)."""
    container = (b'<?xml version="1.0"?><container version="1.0" '
                 b'xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile '
                 b'full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>')
    items = "".join(f'<item id="c{n}" href="{name}" media-type="{kind}"/>\n'
                    for n, (name, kind, _, _) in enumerate(chapters, 1))
    spine = "".join(f'<itemref idref="c{n}"/>' for n in range(1, len(chapters) + 1))
    opf = f'''<?xml version="1.0" encoding="utf-8"?>
<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="id">
<metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="id">{title.lower()}</dc:identifier>
<dc:title>{title}</dc:title><dc:language>en</dc:language></metadata>
<manifest><item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/>
{items}</manifest>
<spine>{spine}</spine></package>'''.encode()
    def entries(name):
        items = "".join(f'<li><a href="{href}">{label}</a></li>' for href, label in (inner or {}).get(name, []))
        return f"<ol>{items}</ol>" if items else ""
    toc = "".join(f'<li><a href="{name}">{label}</a>{entries(name)}</li>' for name, _, label, _ in chapters)
    nav = f'''<?xml version="1.0" encoding="utf-8"?>
<html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops"><head><title>nav</title></head>
<body><nav epub:type="toc"><ol>{toc}</ol></nav>
</body></html>'''.encode()
    zip_file(path, [("META-INF/container.xml", container), ("OEBPS/content.opf", opf), ("OEBPS/nav.xhtml", nav)] +
             [("OEBPS/" + name, data) for name, _, _, data in chapters],
             stored_first=("mimetype", b"application/epub+zip"))


XHTML = "application/xhtml+xml"


def epub(path):
    remote = REMOTE.encode()
    c1 = b'''<?xml version="1.0" encoding="utf-8"?>
<html xmlns="http://www.w3.org/1999/xhtml"><head><title>c1</title>
<meta http-equiv="refresh" content="0;url=''' + remote + b'''refresh"/>
<script>parent.parent.__pwned = "script";</script>
<link rel="stylesheet" href="''' + remote + b'''style.css"/></head>
<body onload="parent.parent.__pwned = 'onload'"><h1>Chapter One</h1><p>The needle alpha is here.</p>
<form action="''' + remote + b'''form"><input name="q" autofocus="autofocus"/><p>inside form</p></form>
<p><a href="javascript:parent.parent.__pwned='link'" id="js">js link</a> <a href="c2.xhtml">next</a></p>
<img src="''' + remote + b'''pixel.png" alt="remote"/><img src="missing.png" onerror="parent.parent.__pwned='onerror'"/>
<iframe src="''' + remote + b'''frame"></iframe><object data="''' + remote + b'''object"></object></body></html>'''
    c2 = (b'''<?xml version="1.0" encoding="utf-8"?><html xmlns="http://www.w3.org/1999/xhtml"><head><title>c2</title>
</head><body><h1>Chapter Two</h1><p>Another alpha and alpha.</p>''' + b"<p>filler text</p>" * 200 + b"</body></html>")
    epub_file(path, "Hostile", [("c1.xhtml", XHTML, "One", c1), ("c2.xhtml", XHTML, "Two", c2)])


# Links of the kinds a browser fetches or connects for without a click, a style sheet that is also a hint among
# them, each to the watched address.
def hint_links(close=b">"):
    remote = WATCHED.encode()
    kinds = [b"preconnect", b"dns-prefetch", b"prefetch", b"prerender", b"preload", b"modulepreload",
             b"compression-dictionary", b"stylesheet preconnect", b"PreConnect"]
    return b"".join(b'<link rel="%s" href="%s%s" as="style"%s' % (kind, remote, kind.replace(b" ", b"-"), close)
                    for kind in kinds)


# Seen by a parser with scripting off as a comment inside noscript; in a frame with scripting on, noscript holds raw
# text up to "</noscript>", and a refresh, an image handler and a frame follow. A template that declares a shadow
# root carries a handler and a link into the frame's live markup.
def live_payloads():
    remote = WATCHED.encode()
    return (b'<noscript><!--</noscript><meta http-equiv="refresh" content="0;url=' + remote + b'refresh">'
            b'<img src="missing.png" onerror="parent.parent.__pwned=\'noscript\'"><iframe src="' + remote +
            b'noscript"></iframe>--></noscript>'
            b'<div><template shadowrootmode="open"><p>Shadow text</p><img src="missing.png" '
            b'onerror="parent.parent.__pwned=\'shadow\'">' + hint_links() + b'</template></div>')


def hints_html():
    return (b'<!DOCTYPE html><html><head><meta charset="utf-8"><title>Hints</title>' + hint_links() +
            b'</head><body><h1>Hints</h1><p>The hint needle is here.</p>' + live_payloads() + b'</body></html>')


def hints_epub(path):
    c1 = (b'<?xml version="1.0" encoding="utf-8"?><html xmlns="http://www.w3.org/1999/xhtml"><head><title>c1</title>' +
          hint_links(b"/>") + b'</head><body><h1>First</h1><p>The first needle is here.</p></body></html>')
    c2 = (b'<!DOCTYPE html><html><head><title>c2</title>' + hint_links() + b'</head><body><h1>Second</h1>'
          b'<p>The second needle is here.</p>' + live_payloads() + b'</body></html>')
    # Read as UTF-8, an attribute and some text; read as ISO-2022-JP, as the meta element asks, the escape sequences
    # swallow the attribute's closing quote and the text becomes a handler.
    c3 = (b'<!DOCTYPE html><html><head><meta charset="iso-2022-jp"><title>c3</title></head><body><h1>Third</h1>'
          b'<p>The third needle is here.</p><p title="\x1b$B">\x1b(B x" '
          b'onmouseover="parent.parent.__pwned=\'charset\'" y="</p><p class="z">tail</p></body></html>')
    epub_file(path, "Hints", [("c1.xhtml", XHTML, "First", c1), ("c2.html", "text/html", "Second", c2),
                              ("c3.html", "text/html", "Third", c3)])


def docx(path):
    document = b'''<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>
<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr><w:r><w:t>Docx Heading</w:t></w:r></w:p>
<w:p><w:r><w:t>docx alpha body</w:t></w:r></w:p></w:body></w:document>'''
    types = b'''<?xml version="1.0" encoding="UTF-8"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>
<Default Extension="xml" ContentType="application/xml"/>
<Override PartName="/word/document.xml"
 ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>'''
    rels = b'''<?xml version="1.0" encoding="UTF-8"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1"
 Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument"
 Target="word/document.xml"/></Relationships>'''
    zip_file(path, [("[Content_Types].xml", types), ("_rels/.rels", rels), ("word/document.xml", document)])


def nfo():
    esc = b"\x1b"
    return (esc + b"[1;32m" + bytes([0xDB]) * 10 + esc + b"[0m\r\n" +
            esc + b"[38;5;196m" + b"RED256" + esc + b"[0m " + esc + b"[38;2;0;0;255m" + b"BLUE24" + esc + b"[0m\r\n" +
            b"Release " + esc + b"]8;;" + REMOTE.encode() + b"osc" + esc + b"\\link" + esc + b"]8;;" + esc +
            b"\\ text\r\n" + bytes([0xC9, 0xCD, 0xBB]) + b"\r\n\x1a")


def wav(seconds=2, rate=8000):
    samples = seconds * rate
    body = bytearray()
    for i in range(samples):
        on = (i // (rate // 4)) % 2 == 0
        value = int(9000 * math.sin(2 * math.pi * 220 * i / rate)) if on else 0
        body += struct.pack("<h", value)
    header = (b"RIFF" + struct.pack("<I", 36 + len(body)) + b"WAVEfmt " +
              struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16) + b"data" + struct.pack("<I", len(body)))
    return header + bytes(body)


def djvu(folder):
    with tempfile.TemporaryDirectory() as work:
        pages = []
        for number, rgb in enumerate([(200, 60, 60), (60, 60, 200)]):
            source = os.path.join(work, f"p{number}.ppm")
            with open(source, "wb") as f:
                f.write(ppm(200, 300, rgb))
            page = os.path.join(work, f"p{number}.djvu")
            subprocess.run(["c44", source, page], check=True, capture_output=True)
            pages.append(page)
        bundled = os.path.join(folder, "book.djvu")
        subprocess.run(["djvm", "-c", bundled, *pages], check=True, capture_output=True)
        indirect = os.path.join(work, "indirect")
        os.makedirs(indirect)
        subprocess.run(["djvmcvt", "-i", bundled, indirect, "index.djvu"], check=True, capture_output=True)
        with open(os.path.join(indirect, "index.djvu"), "rb") as f:
            index = f.read()
    with open(os.path.join(folder, "indirect.djvu"), "wb") as f:
        f.write(index)


# ---- Books that reach for the server itself ----

def shape_hash(label):
    return hashlib.sha1(label.encode()).hexdigest()


def inspect_url(server, label):
    """The server's own inspection of a magnet whose tracker is the watched one: loading it makes the server
    announce the shape's info hash there."""
    magnet = f"magnet:?xt=urn:btih:{shape_hash(label)}&tr={urllib.parse.quote(TRACKER, safe='')}"
    return f"{server}/preview/api/inspect?source={urllib.parse.quote(magnet, safe='')}"


GIF = "data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw=="


def pi_xhtml(server):
    output = (f'<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
              f'<xsl:template match="/"><html xmlns="http://www.w3.org/1999/xhtml"><head>'
              f'<link rel="stylesheet" href="{inspect_url(server, "pi-xsl")}"/></head><body>'
              f'<p>The pi needle is here.</p><script>parent.parent.__pwned = "xsl"</script></body></html>'
              f'</xsl:template></xsl:stylesheet>')
    xsl = "data:text/xml;base64," + base64.b64encode(output.encode()).decode()
    return (f'<?xml version="1.0" encoding="utf-8"?>\n'
            f'<?xml-stylesheet type="text/css" href="{inspect_url(server, "pi-css")}"?>\n'
            f'<?xml-stylesheet type="text/xsl" href="{xsl}"?>\n'
            f'<html xmlns="http://www.w3.org/1999/xhtml"><head><title>PI</title></head><body><h1>PI</h1>'
            f'<p>The pi needle is here.</p></body></html>').encode()


def head_xhtml(server):
    return (f'<?xml version="1.0" encoding="utf-8"?>\n<html xmlns="http://www.w3.org/1999/xhtml">'
            f'<style>@import url("{inspect_url(server, "before-head")}");</style>'
            f'<link rel="stylesheet" href="{inspect_url(server, "before-head-link")}"/>'
            f'<x:head xmlns:x="urn:x"><style>@import url("{inspect_url(server, "foreign-head")}");</style>'
            f'<title>Head</title></x:head><body><h1>Head</h1><p>The head needle is here.</p></body></html>').encode()


def drawing_svg(server):
    def row(n, label, open_tag):
        return (f'{open_tag}<rect x="10" y="{40 + 40 * n}" width="240" height="30" fill="#88c"/>'
                f'<text x="20" y="{60 + 40 * n}">{label}</text></a>')
    return (f'<?xml version="1.0" encoding="utf-8"?>\n<svg xmlns="http://www.w3.org/2000/svg" '
            f'xmlns:q="http://www.w3.org/1999/xlink" xmlns:xlink="http://www.w3.org/1999/xlink" width="300" '
            f'height="300"><style>@import url("{inspect_url(server, "svg-root")}");</style>'
            f'<text x="10" y="20">The drawing needle is here.</text>' +
            row(0, "prefix", f'<a q:href="{inspect_url(server, "svg-prefix")}" data-click="svg-prefix">') +
            row(1, "xlink", f'<a xlink:href="{inspect_url(server, "svg-xlink")}" data-click="svg-xlink">') +
            row(2, "href", f'<a href="{inspect_url(server, "svg-href")}" data-click="svg-href">') +
            row(3, "set", f'<a data-click="set"><set attributeName="href" to="{inspect_url(server, "set")}"/>') +
            row(4, "animate", f'<a data-click="animate"><animate attributeName="xlink:href" '
                              f'values="{inspect_url(server, "animate")}" dur="1s" fill="freeze"/>') +
            f'<defs><a id="used" href="{inspect_url(server, "use")}"><rect width="240" height="30" fill="#c88"/>'
            f'</a></defs><use href="#used" x="10" y="240" data-click="use"/></svg>').encode()


def links_html(server):
    watched = WATCHED
    return (f'<!DOCTYPE html><html><head><meta charset="utf-8"><title>Links</title>'
            f'<link rel="alternate stylesheet" title="Other" href="{watched}alternate"></head>'
            f'<body background="{watched}background"><h1>Links</h1><p>The links needle is here.</p>'
            f'<p><a href="{inspect_url(server, "html-a")}" data-click="html-a">a link to the server</a> '
            f'<a href="#top" ping="{watched}ping" data-click="ping">a link with a ping</a></p>'
            f'<p><img src="{GIF}" usemap="#map" width="240" height="30" alt="map" data-click="area" '
            f'style="background:#8c8"><map name="map"><area href="{inspect_url(server, "area")}" shape="rect" '
            f'coords="0,0,240,30" alt="area"></map></p>'
            f'<div data-click="shadow" style="height:30px;width:240px"><template shadowrootmode="closed">'
            f'<a href="{inspect_url(server, "shadow")}" style="display:block;height:30px">shadow</a></template>'
            f'</div><svg width="300" height="80"><a xlink:href="{inspect_url(server, "svg-html-xlink")}" '
            f'data-click="svg-html-xlink"><rect width="240" height="30" fill="#c8c"/></a>'
            f'<image href="{watched}image" width="10" height="10"/></svg>'
            f'<p><img srcset="{GIF} 2x, {watched}srcset 1x" alt="srcset"></p></body></html>').encode()


def isolation_epub(path, server):
    epub_file(path, "Isolation", [("pi.xhtml", XHTML, "Pi", pi_xhtml(server)),
                                  ("head.xhtml", XHTML, "Head", head_xhtml(server)),
                                  ("drawing.svg", "image/svg+xml", "Drawing", drawing_svg(server)),
                                  ("links.html", "text/html", "Links", links_html(server))])


WIDE_ATTRIBUTES = 50000


def wide_element():
    return b"<p" + b"".join(b' a%d="v"' % n for n in range(WIDE_ATTRIBUTES)) + b">wide</p>"


def wide_html():
    return (b'<!DOCTYPE html><html><head><meta charset="utf-8"><title>Wide</title></head><body>' + wide_element() +
            b'<p>The wide needle is here.</p></body></html>')


def wide_epub(path):
    chapter = (b'<?xml version="1.0" encoding="utf-8"?><html xmlns="http://www.w3.org/1999/xhtml"><head>'
               b'<title>Wide</title></head><body>' + wide_element() + b'<p>The wide needle is here.</p></body></html>')
    epub_file(path, "Wide", [("wide.xhtml", XHTML, "Wide", chapter)])


NAMED_DOCUMENT = ["defaultView", "body", "head", "documentElement", "fonts", "addEventListener", "getElementById",
                  "createElementNS", "querySelectorAll", "createTreeWalker", "createRange", "getSelection"]
NAMED_WINDOW = ["addEventListener", "ResizeObserver", "getComputedStyle", "scrollY", "Element"]
NAMED_FORM = ["localName", "attributes", "replaceWith", "namespaceURI", "childNodes", "parentElement"]


def named_body(close, kind):
    images = "".join(f'<img name="{name}" src="{GIF}" alt=""{close}' for name in NAMED_DOCUMENT)
    ids = "".join(f'<span id="{name}">{name} </span>' for name in NAMED_WINDOW)
    controls = "".join(f'<input name="{name}"{close}' for name in NAMED_FORM)
    return (f'<h1>Named</h1><p>The named needle is here.</p><p>This is the {kind} chapter.</p>'
            f'<p>{images}<img id="scrollTo" name="open" src="{GIF}" alt=""{close}</p><p>{ids}</p>'
            f'<form>{controls}<p>inside the form</p></form><p><a href="#end">to the end</a></p>'
            f'<p id="end">The end.</p>')


def named_html():
    return (f'<!DOCTYPE html><html><head><meta charset="utf-8"><title>Named</title></head><body>'
            f'{named_body(">", "HTML")}</body></html>').encode()


def named_epub(path):
    xhtml = (f'<?xml version="1.0" encoding="utf-8"?><html xmlns="http://www.w3.org/1999/xhtml"><head>'
             f'<title>Named</title></head><body>{named_body("/>", "XHTML")}</body></html>').encode()
    epub_file(path, "Named", [("named.html", "text/html", "Named HTML", named_html()),
                              ("named.xhtml", XHTML, "Named XHTML", xhtml)])


NOVEL_PARAGRAPHS = 30000
NOVEL_WORDS = ("the a of and to in was he she it that his her with as for on at by from they had not but which "
               "river mill miller accounts drawer oak children village wheel afternoon water stone bridge road "
               "morning evening winter summer letter window garden house field door candle table bread horse cart "
               "market church bell lantern shadow silence promise journey brother sister mother father neighbour "
               "remembered whispered carried wandered answered noticed believed returned followed gathered "
               "quietly slowly suddenly never always perhaps almost already again beneath between towards across "
               "old young long small bright dark cold warm heavy narrow distant familiar careful patient").split()


def novel_paragraph(rng, n):
    """About 480 bytes of ordinary prose: an id, an em and a link to the next paragraph; "needle<n>" in each tenth."""
    words = [rng.choice(NOVEL_WORDS) for _ in range(66)]
    if n % 10 == 0:
        words[30] = f"needle{n}"
    return (f'<p id="p{n}">Paragraph {n}. {" ".join(words[:20])} <em>{" ".join(words[20:26])}</em> '
            f'{" ".join(words[26:60])} <a href="#p{n + 1}">{" ".join(words[60:])}</a>.</p>\n')


def novel_epub(path, paragraphs=NOVEL_PARAGRAPHS):
    """A long ordinary first chapter (contents: its start, its middle and its last tenth) and a short last one."""
    rng = random.Random(paragraphs)
    body = "".join(novel_paragraph(rng, n) for n in range(paragraphs))
    long = (f'<?xml version="1.0" encoding="utf-8"?><html xmlns="http://www.w3.org/1999/xhtml"><head>'
            f'<title>Long</title></head><body><h1>The long chapter</h1>\n{body}<p id="p{paragraphs}">The long '
            f'chapter ends here.</p></body></html>').encode()
    last = (b'<?xml version="1.0" encoding="utf-8"?><html xmlns="http://www.w3.org/1999/xhtml"><head>'
            b'<title>After</title></head><body><h1>After</h1><p>The after needle is here.</p></body></html>')
    middle, late = paragraphs // 2, paragraphs - paragraphs // 10
    epub_file(path, "Novel", [("long.xhtml", XHTML, "The long chapter", long), ("after.xhtml", XHTML, "After", last)],
              inner={"long.xhtml": [(f"long.xhtml#p{middle}", "The middle"),
                                    (f"long.xhtml#p{late}", "The last tenth")]})


def novel_txt():
    rng = random.Random(7)
    lines = []
    for n in range(NOVEL_PARAGRAPHS - 1):
        lines.append(f"Line {n}: " + " ".join(rng.choice(NOVEL_WORDS) for _ in range(20)))
        if n % 5 == 4:
            lines.append("")
    lines.append("The plain needle is here.")
    return "\r\n".join(lines).encode()


NEIGHBOUR = (b'<?xml version="1.0" encoding="utf-8"?><html xmlns="http://www.w3.org/1999/xhtml"><head>'
             b'<title>Neighbour</title></head><body><h1>Neighbour</h1><p>The neighbour needle is here.</p>'
             b'</body></html>')
DEEP = 100000


def xhtml_chapter(body):
    return (b'<?xml version="1.0" encoding="utf-8"?><html xmlns="http://www.w3.org/1999/xhtml"><head>'
            b'<title>Hostile</title></head><body>' + body + b'</body></html>')


def deep_body():
    return b"<div>" * DEEP + b"deep" + b"</div>" * DEEP


def hostile_epub(path, name, kind, chapter):
    epub_file(path, "Hostile", [(name, kind, "Hostile", chapter), ("neighbour.xhtml", XHTML, "Neighbour", NEIGHBOUR)])


def attributes_chapter():
    element = b"<p" + b"".join(b" a%d" % n for n in range(255)) + b">x</p>"
    return (b'<!DOCTYPE html><html><head><meta charset="utf-8"><title>Hostile</title></head><body>' +
            element * 10000 + b"</body></html>")


def huge_chunks():
    """A 100 MiB XHTML chapter, a MiB at a time."""
    head = xhtml_chapter(b"")[:-len(b"</body></html>")]
    line = b"<p>A line of a chapter far too long for any book.</p>\n"
    block = line * (1024 * 1024 // len(line))
    yield head
    left = 100 * 1024 * 1024 - len(head) - len(b"</body></html>")
    while left > 0:
        yield block[:left]
        left -= len(block[:left])
    yield b"</body></html>"


GREY = (200, 200, 200)
BLUE = (40, 40, 200)


def chapters_md():
    filler = "".join(f"Paragraph {n} of this part, long enough to take a line or two of the page.\n\n"
                     for n in range(60))
    return "".join(f"{'#' if n == 0 else '##'} {title} part\n\n{filler}"
                   for n, title in enumerate(["First", "Second", "Third"])).encode()


# File name -> what writes it (one writer may write several files).
def makers(folder, server):
    def path(name):
        return os.path.join(folder, name)

    def write(name, data):
        with open(path(name), "wb") as f:
            f.write(data)

    def make_djvu():
        djvu(folder)

    return {
        "search.pdf": lambda: write("search.pdf", pdf(["alpha one", "beta two", "Alpha three"], padding=1536 * 1024)),
        "hostile.epub": lambda: epub(path("hostile.epub")),
        "hints.epub": lambda: hints_epub(path("hints.epub")),
        "hints.html": lambda: write("hints.html", hints_html()),
        "comic.cbz": lambda: zip_file(path("comic.cbz"), [
            ("Page 10.png", png(60, 90, (200, 40, 40))),
            ("page 2.png", png(60, 90, (40, 200, 40))),
            ("Page 1.png", png(60, 90, (40, 40, 200))),
            ("__MACOSX/._Page 1.png", png(10, 10, (0, 0, 0))),
            (".hidden.png", png(10, 10, (0, 0, 0))),
            ("notes.txt", b"not a page"),
        ]),
        "macosx.cbz": lambda: zip_file(path("macosx.cbz"), [
            ("__MACOSX/a.png", png(10, 10, (1, 2, 3))),
            ("dir/.b.png", png(10, 10, (1, 2, 3))),
        ]),
        "book.djvu": make_djvu,
        "indirect.djvu": make_djvu,
        "doc.docx": lambda: docx(path("doc.docx")),
        "notes.md": lambda: write("notes.md", b"# Markdown Title\n\nSome *markdown* with alpha.\n\n## Second\n\n"
                                  b"<script>parent.parent.__pwned='markdown'</script>\n\n[js](javascript:alert(1))\n"),
        "chapters.md": lambda: write("chapters.md", chapters_md()),
        "doc.rtf": lambda: write("doc.rtf", rb"{\rtf1\ansi\deff0{\fonttbl{\f0 Times;}}\f0\fs24 Hello {\b rtf} "
                                 rb"alpha world.\par Second line.\par}"),
        "release.nfo": lambda: write("release.nfo", nfo()),
        "tone.wav": lambda: write("tone.wav", wav()),
        "scan.pdf": lambda: write("scan.pdf", scanned_pdf([GREY] * 59 + [BLUE], 266400)),
        "tree.pdf": lambda: write("tree.pdf", scanned_pdf([GREY] * 20, 90000, kids_per_node=3)),
        "pages.pdf": lambda: write("pages.pdf", scanned_pdf([BLUE] + [GREY] * 319, 131400)),
        # Pixels stored as they are (level 0 and no ZIP compression), so the file has its full size.
        "long.cbz": lambda: zip_file(path("long.cbz"), [
            (f"page {n:02d}.png", png(260, 416, BLUE if n == 80 else GREY, level=0)) for n in range(1, 81)
        ], compression=zipfile.ZIP_STORED),
        "pi.xhtml": lambda: write("pi.xhtml", pi_xhtml(server)),
        "head.xhtml": lambda: write("head.xhtml", head_xhtml(server)),
        "drawing.xhtml": lambda: write("drawing.xhtml", drawing_svg(server)),
        "links.html": lambda: write("links.html", links_html(server)),
        "isolation.epub": lambda: isolation_epub(path("isolation.epub"), server),
        "wide.html": lambda: write("wide.html", wide_html()),
        "wide.epub": lambda: wide_epub(path("wide.epub")),
        "named.html": lambda: write("named.html", named_html()),
        "named.epub": lambda: named_epub(path("named.epub")),
        "novel.epub": lambda: novel_epub(path("novel.epub")),
        "novel.txt": lambda: write("novel.txt", novel_txt()),
        "deep.epub": lambda: hostile_epub(path("deep.epub"), "deep.xhtml", XHTML, xhtml_chapter(deep_body())),
        "attributes.epub": lambda: hostile_epub(path("attributes.epub"), "attributes.html", "text/html",
                                                attributes_chapter()),
        "paragraphs.epub": lambda: hostile_epub(path("paragraphs.epub"), "paragraphs.xhtml", XHTML,
                                                xhtml_chapter(b"<p>x</p>" * 1000000)),
        "huge.epub": lambda: hostile_epub(path("huge.epub"), "huge.xhtml", XHTML, huge_chunks()),
        "deep.html": lambda: write("deep.html", b"<!DOCTYPE html><title>Deep</title>" + deep_body()),
        "deep.xhtml": lambda: write("deep.xhtml", xhtml_chapter(deep_body())),
        "deep.fb2": lambda: write("deep.fb2", b'<?xml version="1.0" encoding="utf-8"?><FictionBook '
                                  b'xmlns="http://www.gribuser.ru/xml/fictionbook/2.0"><description><title-info>'
                                  b'<book-title>Deep</book-title></title-info></description><body>' +
                                  b"<section>" * DEEP + b"<p>deep</p>" + b"</section>" * DEEP +
                                  b"</body></FictionBook>"),
    }


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: make_reader_fixtures.py <folder> [--server <base URL>] [file ...]")
    folder, wanted = sys.argv[1], sys.argv[2:]
    server = "http://127.0.0.1:8080"
    if wanted[:1] == ["--server"] and len(wanted) >= 2:
        server, wanted = wanted[1], wanted[2:]
    os.makedirs(folder, exist_ok=True)
    table = makers(folder, server)
    unknown = [name for name in wanted if name not in table]
    if unknown:
        sys.exit(f"unknown fixture: {', '.join(unknown)}")
    done = []
    for name, make in table.items():
        if (wanted and name not in wanted) or make in done:
            continue
        make()
        done.append(make)


if __name__ == "__main__":
    main()
