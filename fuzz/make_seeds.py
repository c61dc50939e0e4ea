#!/usr/bin/env python3
"""Writes a seed corpus for extract_fuzz: small PDF, DOCX and PPTX files, each prefixed by the
kind byte the target reads first (0 PDF, 1 DOCX, 2 PPTX).

    python3 fuzz/make_seeds.py OUT_DIR [PDF_FOLDER]

PDF_FOLDER (optional) adds its PDF files smaller than 64 KiB.
"""
import io
import os
import sys
import zipfile


def pdf(pages):
    objs = ["<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [%s] /Count %d >>" % (
                " ".join("%d 0 R" % (4 + 2 * i) for i in range(len(pages))), len(pages)),
            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    for i, text in enumerate(pages):
        objs.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                    "/Resources << /Font << /F1 3 0 R >> >> /Contents %d 0 R >>" % (5 + 2 * i))
        content = "BT /F1 12 Tf 72 720 Td (%s) Tj ET" % text if text else ""
        objs.append("<< /Length %d >>\nstream\n%s\nendstream" % (len(content), content))
    out = "%PDF-1.4\n"
    offsets = []
    for i, o in enumerate(objs):
        offsets.append(len(out))
        out += "%d 0 obj\n%s\nendobj\n" % (i + 1, o)
    xref = len(out)
    out += "xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    out += "".join("%010d 00000 n \n" % off for off in offsets)
    out += "trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
    return out.encode()


def zipped(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(name, data)
    return buf.getvalue()


W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
DOCX = zipped([("word/document.xml",
                '<w:document %s><w:body><w:p><w:r><w:t>Hello</w:t></w:r>'
                '<w:r><w:t xml:space="preserve"> </w:t></w:r><w:r><w:t>world</w:t></w:r></w:p>'
                '<w:tbl><w:tr><w:tc><w:p><w:r><w:t>a</w:t></w:r></w:p></w:tc><w:tc/></w:tr>'
                '</w:tbl></w:body></w:document>' % W)])
A = 'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"'
C = 'xmlns:c="http://schemas.openxmlformats.org/drawingml/2006/chart"'
PPTX = zipped([("ppt/slides/slide10.xml", '<p:sld %s><a:t>ten</a:t></p:sld>' % A),
               ("ppt/slides/slide2.xml", '<p:sld %s><a:t>two</a:t></p:sld>' % A),
               ("ppt/notesSlides/notesSlide1.xml", '<n %s><a:t>note</a:t></n>' % A),
               ("ppt/charts/chart1.xml", '<c:chartSpace %s><c:v>42</c:v></c:chartSpace>' % C)])


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    seeds = {"pdf-pages": b"\0" + pdf(["first page", "", "third (page)"]),
             "pdf-truncated": b"\0" + pdf(["cut"])[:-60],
             "docx": b"\1" + DOCX,
             "pptx": b"\2" + PPTX}
    if len(sys.argv) > 2:
        for root, _, files in os.walk(sys.argv[2]):
            for f in files:
                p = os.path.join(root, f)
                if f.endswith(".pdf") and os.path.getsize(p) < 65536:
                    seeds["corpus-" + f] = b"\0" + open(p, "rb").read()
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as fh:
            fh.write(data)
    print("%d seeds in %s" % (len(seeds), out))


if __name__ == "__main__":
    main()
